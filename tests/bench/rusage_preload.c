/* Preloaded into the programs the benchmarks start (LD_PRELOAD). At exit each process
 * appends one line to the file named by KESTRUN_BENCH_RUSAGE:
 *   pid <tab> start_ns <tab> end_ns <tab> user_us <tab> sys_us <tab> maxrss_kib <tab> cmdline
 * from getrusage(RUSAGE_SELF): the process's own CPU time and peak resident set, without
 * its children. start_ns and end_ns are CLOCK_MONOTONIC readings taken when this library
 * is loaded and when the process exits normally (return from main or exit()). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static struct timespec started;

static long long nanoseconds(const struct timespec *t) {
    return (long long)t->tv_sec * 1000000000LL + t->tv_nsec;
}

__attribute__((constructor)) static void bench_start(void) {
    clock_gettime(CLOCK_MONOTONIC, &started);
}

__attribute__((destructor)) static void bench_finish(void) {
    const char *path = getenv("KESTRUN_BENCH_RUSAGE");
    if (path == NULL || *path == '\0') return;
    struct timespec ended;
    clock_gettime(CLOCK_MONOTONIC, &ended);
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;

    char cmdline[512];
    size_t length = 0;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
        length = n > 0 ? (size_t)n : 0;
        close(fd);
    }
    while (length > 0 && cmdline[length - 1] == '\0') --length;
    for (size_t i = 0; i < length; ++i) {
        if (cmdline[i] == '\0' || cmdline[i] == '\t' || cmdline[i] == '\n') cmdline[i] = ' ';
    }
    cmdline[length] = '\0';

    char line[768];
    int size = snprintf(line, sizeof line, "%d\t%lld\t%lld\t%lld\t%lld\t%ld\t%s\n", (int)getpid(),
                        nanoseconds(&started), nanoseconds(&ended),
                        (long long)usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec,
                        (long long)usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec,
                        usage.ru_maxrss, cmdline);
    if (size <= 0) return;
    if (size >= (int)sizeof line) size = (int)sizeof line - 1;
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, (size_t)size);  /* one write: lines from parallel processes stay whole */
    (void)ignored;
    close(fd);
}
