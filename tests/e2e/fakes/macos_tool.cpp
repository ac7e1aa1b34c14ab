// Fake networksetup, ifconfig, scutil, installer and pkgutil, chosen by the name it is run under.
// Prints what the macOS tool prints for the scenario in /fake/scenario.json and appends one JSON
// line per call to /fake/log/calls.jsonl, written as Python's json.dumps writes it (the tests
// read it with json.loads and grep it for '"tool": "installer"').
//
// The scenario's values are read as Python reads a dict loaded from JSON: a key that is there
// with null is there (dict.get returns None), texts go into f-strings as str() makes them, and
// a condition is true as Python's truth is. Standard output and standard error are written in
// the order of the calls, each write whole before the next.
//
// As the process starts, the signals it blocks and ignores are noted, and those its parent
// ignores; then it ignores SIGPIPE and SIGXFSZ, as a Python program does: a closed output pipe
// ends a call with status 1 and a message, not with a signal, and so does a scenario's SIGPIPE.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kScenario = "/fake/scenario.json";
constexpr const char* kCalls = "/fake/log/calls.jsonl";
constexpr const char* kInstallerDone = "/fake/log/installer.done";
constexpr const char* kTrusted =
    "signed by a developer certificate issued by Apple for distribution";
// Apple's root certificate, as every Mac has it.
constexpr const char* kAppleRootSha256 =
    "B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024";
constexpr const char* kNotValid = "** Error: The parameters were not valid.";

/// Ends the call with status 1 after its message (the last line of an uncaught exception's
/// report) reaches standard error.
struct Failure {
    std::string message;
};

std::string exceptionName(int error) {
    switch (error) {
        case EPIPE:
            return "BrokenPipeError";
        case EPERM:
        case EACCES:
            return "PermissionError";
        case ESRCH:
            return "ProcessLookupError";
        case ENOENT:
            return "FileNotFoundError";
        case EISDIR:
            return "IsADirectoryError";
        case ENOTDIR:
            return "NotADirectoryError";
        default:
            return "OSError";
    }
}

[[noreturn]] void failWithErrno(int error) {
    throw Failure{exceptionName(error) + ": [Errno " + std::to_string(error) + "] " +
                  std::strerror(error)};
}

// --- the process as it started --------------------------------------------------------------

struct StartState {
    uint64_t sigblk = 0;
    uint64_t sigign = 0;
    uint64_t parentSigign = 0;
};

/// The whole of a small file; nullopt if it cannot be opened.
std::optional<std::string> readSmallFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    close(fd);
    return data;
}

/// The hexadecimal mask of `key` ("SigBlk") in the text of a /proc status file.
uint64_t statusMask(const std::optional<std::string>& status, std::string_view key) {
    const std::string needle = "\n" + std::string(key) + ":";
    size_t at = status ? status->find(needle) : std::string::npos;
    if (at == std::string::npos) throw Failure{"KeyError: '" + std::string(key) + "'"};
    return std::strtoull(status->c_str() + at + needle.size(), nullptr, 16);
}

StartState readStartState() {
    const auto self = readSmallFile("/proc/self/status");
    const auto parent = readSmallFile(("/proc/" + std::to_string(getppid()) + "/status").c_str());
    return {statusMask(self, "SigBlk"), statusMask(self, "SigIgn"), statusMask(parent, "SigIgn")};
}

// --- SHA-256 ----------------------------------------------------------------------------------

class Sha256 {
  public:
    void update(const unsigned char* data, size_t size) {
        length_ += size;
        while (size > 0) {
            size_t take = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, data, take);
            used_ += take;
            data += take;
            size -= take;
            if (used_ == buffer_.size()) {
                block(buffer_.data());
                used_ = 0;
            }
        }
    }

    /// The digest in hexadecimal, `digits` the 16 digits to write it with.
    std::string hex(const char* digits) {
        uint64_t bits = length_ * 8;
        const unsigned char pad = 0x80;
        update(&pad, 1);
        const unsigned char zero = 0;
        while (used_ != 56) update(&zero, 1);
        unsigned char size[8];
        for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(size, 8);
        std::string out;
        for (uint32_t word : state_) {
            for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 0xf];
        }
        return out;
    }

  private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void block(const unsigned char* p) {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 |
                   uint32_t{p[4 * i + 2]} << 8 | uint32_t{p[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        auto [a, b, c, d, e, f, g, h] = state_;
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        const uint32_t next[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i) state_[i] += next[i];
    }

    std::array<uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> buffer_{};
    size_t used_ = 0;
    uint64_t length_ = 0;
};

constexpr const char* kLowerHex = "0123456789abcdef";
constexpr const char* kUpperHex = "0123456789ABCDEF";

// --- the call record, as json.dumps writes it ---------------------------------------------------

/// The length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0.
size_t utf8Sequence(std::string_view s, uint32_t& point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no encoded surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    point = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if (i > 1 && (byte(i) & 0xc0) != 0x80) return 0;
        point = point << 6 | (byte(i) & 0x3f);
    }
    return length;
}

void appendEscape(std::string& out, uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(unit >> shift) & 0xf];
}

/// `bytes` as a JSON string: decoded as UTF-8 with each byte of an ill-formed sequence taken
/// as the lone surrogate U+DC80..U+DCFF (Python's surrogateescape), then written in ASCII
/// with everything outside space..~ escaped, lower-case hexadecimal, a code point above
/// U+FFFF as its surrogate pair.
std::string jsonString(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        uint32_t point;
        size_t length = utf8Sequence(bytes, point);
        if (length == 0) {
            point = 0xdc00 | static_cast<unsigned char>(bytes[0]);
            length = 1;
        }
        bytes.remove_prefix(length);
        switch (point) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
        }
        if (point >= ' ' && point <= '~') {
            out += static_cast<char>(point);
        } else if (point < 0x10000) {
            appendEscape(out, point);
        } else {
            appendEscape(out, 0xd800 | ((point - 0x10000) >> 10));
            appendEscape(out, 0xdc00 | ((point - 0x10000) & 0x3ff));
        }
    }
    return out + "\"";
}

std::string jsonOptional(const std::optional<std::string>& text) {
    return text ? jsonString(*text) : "null";
}

/// A JSON object written member by member, in order.
class JsonObject {
  public:
    JsonObject& raw(std::string_view key, std::string_view value) {
        text_ += text_.empty() ? "{" : ", ";
        text_ += jsonString(key);
        text_ += ": ";
        text_ += value;
        return *this;
    }
    JsonObject& string(std::string_view key, std::string_view value) {
        return raw(key, jsonString(value));
    }
    JsonObject& number(std::string_view key, uint64_t value) {
        return raw(key, std::to_string(value));
    }
    std::string close() const { return text_.empty() ? "{}" : text_ + "}"; }

  private:
    std::string text_;
};

/// What a package file is to the record: its path, SHA-256 and size, null where unknown.
struct PackageFacts {
    std::optional<std::string> path;
    std::optional<std::string> sha256;
    std::optional<uint64_t> size;
};

PackageFacts packageFacts(const std::optional<std::string>& path) {
    PackageFacts facts{path, std::nullopt, std::nullopt};
    if (!path) return facts;
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return facts;
    Sha256 digest;
    uint64_t size = 0;
    std::vector<unsigned char> buffer(1 << 16);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        digest.update(buffer.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    close(fd);
    if (n == 0) {
        facts.sha256 = digest.hex(kLowerHex);
        facts.size = size;
    }
    return facts;
}

/// All of standard input unless it is a terminal; empty when it cannot be read.
std::string readStdin() {
    std::string data;
    if (isatty(0)) return data;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0) return data;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        data.append(buffer, static_cast<size_t>(n));
    }
}

/// Every open descriptor and what it refers to; 0, 1 and 2 always, null when closed. The
/// directory's own descriptor is closed before the links are read, so it is not among them.
std::string openDescriptors() {
    std::map<int, std::optional<std::string>> fds{{0, {}}, {1, {}}, {2, {}}};
    std::vector<int> listed;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') listed.push_back(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    for (int fd : listed) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n >= 0) fds[fd] = std::string(target, static_cast<size_t>(n));
    }
    JsonObject out;
    for (const auto& [fd, target] : fds) out.raw(std::to_string(fd), jsonOptional(target));
    return out.close();
}

/// The environment as a map: the first of two entries with one name counts, an entry without
/// "=" not at all.
std::string environment() {
    JsonObject out;
    std::set<std::string_view> seen;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        size_t equals = text.find('=');
        if (equals == std::string_view::npos || !seen.insert(text.substr(0, equals)).second) {
            continue;
        }
        out.string(text.substr(0, equals), text.substr(equals + 1));
    }
    return out.close();
}

struct Call {
    std::string tool;
    std::vector<std::string> argv;  // argv[0] the path the program was run as
    StartState start;
    std::optional<PackageFacts> package;  // installer and pkgutil
};

void record(const Call& call) {
    std::string stdinData = readStdin();
    std::string fds = openDescriptors();
    std::string argv = "[";
    for (size_t i = 0; i < call.argv.size(); ++i) {
        argv += (i ? ", " : "") + jsonString(call.argv[i]);
    }
    argv += "]";
    JsonObject entry;
    entry.string("tool", call.tool)
        .raw("argv", argv)
        .raw("env", environment())
        .number("uid", getuid())
        .number("pid", static_cast<uint64_t>(getpid()))
        .number("ppid", static_cast<uint64_t>(getppid()))
        .number("pgid", static_cast<uint64_t>(getpgrp()))
        .string("stdin", stdinData)
        .raw("fds", fds)
        .number("sigblk", call.start.sigblk)
        .number("sigign", call.start.sigign)
        .number("parent_sigign", call.start.parentSigign);
    if (const auto& package = call.package) {
        entry.raw("package", jsonOptional(package->path))
            .raw("sha256", jsonOptional(package->sha256))
            .raw("size", package->size ? std::to_string(*package->size) : "null");
    }
    const std::string line = entry.close() + "\n";
    int fd = open(kCalls, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) failWithErrno(errno);
    ssize_t written = write(fd, line.data(), line.size());  // one write: lines never interleave
    int error = errno;
    close(fd);
    if (written < 0) failWithErrno(error);
}

// --- the scenario, read as Python reads it ------------------------------------------------------

const Json kNull;

/// dict.get(key, fallback): the member when `object` has the key, null included.
Json get(const Json& object, std::string_view key, const Json& fallback = kNull) {
    if (!object.is_object()) {
        throw Failure{"AttributeError: '" + std::string(object.type_name()) +
                      "' object has no attribute 'get'"};
    }
    auto found = object.find(key);
    return found == object.end() ? fallback : *found;
}

/// Python's truth of a value.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() != 0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        default:
            return !value.empty();
    }
}

/// `value == 0` in Python (False and 0.0 are equal to 0, None is not).
bool equalsZero(const Json& value) {
    return (value.is_number() || value.is_boolean()) && !truthy(value);
}

bool equalsText(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

/// str(value), as an f-string writes it.
std::string pyStr(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        default:
            return value.dump();
    }
}

/// A text to print; anything else is a type error, as writing it would be.
const std::string& text(const Json& value) {
    if (!value.is_string())
        throw Failure{"TypeError: write() argument must be str, not " +
                      std::string(value.type_name())};
    return value.get_ref<const std::string&>();
}

Json readScenario() {
    const auto data = readSmallFile(kScenario);
    if (!data && errno == ENOENT) return Json::object();
    if (!data) failWithErrno(errno);
    Json scenario = Json::parse(*data);
    if (!scenario.is_object()) throw Failure{"AttributeError: the scenario is not an object"};
    return scenario;
}

// --- output ---------------------------------------------------------------------------------

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWithErrno(errno);
        data.remove_prefix(static_cast<size_t>(n));
    }
}

/// Standard output takes the bytes as they are.
void out(std::string_view data) {
    writeAll(1, data);
}

/// Standard error writes a byte that is no part of a UTF-8 character as the text \udcXX, as
/// Python's backslashreplace writes the surrogate its surrogateescape read it as.
void err(std::string_view data) {
    std::string text;
    while (!data.empty()) {
        uint32_t point;
        size_t length = utf8Sequence(data, point);
        if (length == 0) {
            appendEscape(text, 0xdc00 | static_cast<unsigned char>(data[0]));
            length = 1;
        } else {
            text.append(data.substr(0, length));
        }
        data.remove_prefix(length);
    }
    writeAll(2, text);
}

// --- the tools --------------------------------------------------------------------------------

using Args = std::vector<std::string>;  // the arguments after argv[0]

/// The argument after the first `option` that has one, as the tools take `-pkg <path>`.
std::optional<std::string> argAfter(const Args& args, std::string_view option) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) return args[i + 1];
    }
    return std::nullopt;
}

std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Json networksetupListing(const Json& sc) {
    const Json services = get(sc, "services", Json::array());
    if (const Json& listing = get(sc, "listing"); !listing.is_null()) {
        out(text(listing));
    } else {
        out("An asterisk (*) denotes that a network service is disabled.\n");
        int n = 0;
        for (const Json& s : services) {
            ++n;
            const std::string name = pyStr(s.at("name"));
            const std::string mark = truthy(get(s, "disabled")) ? "*" : pyStr(get(s, "number", n));
            out("(" + mark + ") " + name +
                "\n(Hardware Port: " + pyStr(get(s, "port", s.at("name"))) +
                ", Device: " + pyStr(get(s, "device", "")) + ")\n\n");
        }
    }
    const Json code = get(sc, "listing_exit", 0);
    if (truthy(code)) err("** Error: Unable to read the network services.\n");
    return code;
}

Json networksetup(const Json& sc, const Args& args) {
    if (args == Args{"-listnetworkserviceorder"}) return networksetupListing(sc);
    static const std::map<std::string, std::string, std::less<>> options{
        {"-getsecurewebproxy", "https"}, {"-getwebproxy", "http"}};
    if (args.size() != 2 || !options.contains(args[0])) {
        out(std::string(kNotValid) + "\n");
        return 4;
    }
    const std::string& option = args[0];
    const std::string& name = args[1];
    if (const Json& raw = get(get(sc, "proxy_output", Json::object()), name + "/" + option);
        !raw.is_null()) {
        out(text(raw));
        return 0;
    }
    const Json services = get(sc, "services", Json::array());
    const Json* found = nullptr;
    for (const Json& s : services) {
        if (equalsText(s.at("name"), name)) {
            found = &s;
            break;
        }
    }
    const std::string& proto = options.find(option)->second;
    if (found == nullptr || truthy(get(*found, proto + "_fails"))) {
        out(name + " is not a recognized network service.\n" + kNotValid + "\n");
        return 4;
    }
    Json setting = {{"enabled", "No"}, {"server", ""}, {"port", "0"}};
    const Json given = get(*found, proto, Json::object());
    if (!given.is_object()) throw Failure{"TypeError: 'dict' expected for " + proto};
    for (const auto& [key, value] : given.items()) setting[key] = value;
    out("Enabled: " + pyStr(setting["enabled"]) + "\nServer: " + pyStr(setting["server"]) +
        "\nPort: " + pyStr(setting["port"]) + "\nAuthenticated Proxy Enabled: 0\n");
    return 0;
}

std::string ifconfigBlock(const std::string& name, const Json& state) {
    std::string block = name +
                        ": flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
                        "\toptions=6463<RXCSUM,TXCSUM,TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,"
                        "ZEROINVERT_CSUM>\n"
                        "\tether 3c:22:fb:12:34:56\n";
    const bool active = equalsText(state, "active");
    if (active) {
        block +=
            "\tinet6 fe80::1c2b:3a4d:5e6f:7a8b%" + name + " prefixlen 64 secured scopeid 0xe\n";
        block += "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n";
    }
    block += "\tnd6 options=201<PERFORMNUDPROTOCOL,DAD>\n\tmedia: autoselect\n";
    if (active || equalsText(state, "inactive"))
        block += "\tstatus: " + state.get<std::string>() + "\n";
    return block;
}

Json ifconfig(const Json& sc, const Args& args) {
    const Json devices = get(sc, "devices", Json::object());
    if (args.empty()) {
        for (const auto& [name, state] : devices.items()) out(ifconfigBlock(name, state));
        return 0;
    }
    const std::string& name = args[0];
    Json custom = get(get(sc, "ifconfig_error", Json::object()), name);
    if (custom.is_null() && get(devices, name).is_object()) custom = devices.at(name);
    if (!custom.is_null()) {
        out(text(get(custom, "stdout", "")));
        err(text(get(custom, "stderr", "")));
        return get(custom, "exit", 1);
    }
    if (!devices.contains(name)) {
        err("ifconfig: interface " + name + " does not exist\n");
        return 1;
    }
    out(ifconfigBlock(name, devices.at(name)));
    return 0;
}

/// A signal by the name Python's signal module gives it ("SIGTERM").
int signalNamed(const Json& name) {
    static const std::map<std::string, int, std::less<>> signals{
        {"SIGABRT", SIGABRT},     {"SIGALRM", SIGALRM},     {"SIGBUS", SIGBUS},
        {"SIGCHLD", SIGCHLD},     {"SIGCLD", SIGCHLD},      {"SIGCONT", SIGCONT},
        {"SIGFPE", SIGFPE},       {"SIGHUP", SIGHUP},       {"SIGILL", SIGILL},
        {"SIGINT", SIGINT},       {"SIGIO", SIGIO},         {"SIGIOT", SIGIOT},
        {"SIGKILL", SIGKILL},     {"SIGPIPE", SIGPIPE},     {"SIGPOLL", SIGPOLL},
        {"SIGPROF", SIGPROF},     {"SIGPWR", SIGPWR},       {"SIGQUIT", SIGQUIT},
        {"SIGSEGV", SIGSEGV},     {"SIGSTKFLT", SIGSTKFLT}, {"SIGSTOP", SIGSTOP},
        {"SIGSYS", SIGSYS},       {"SIGTERM", SIGTERM},     {"SIGTRAP", SIGTRAP},
        {"SIGTSTP", SIGTSTP},     {"SIGTTIN", SIGTTIN},     {"SIGTTOU", SIGTTOU},
        {"SIGURG", SIGURG},       {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2},
        {"SIGVTALRM", SIGVTALRM}, {"SIGWINCH", SIGWINCH},   {"SIGXCPU", SIGXCPU},
        {"SIGXFSZ", SIGXFSZ}};
    const std::string& wanted = text(name);
    if (wanted == "SIGRTMIN") return SIGRTMIN;
    if (wanted == "SIGRTMAX") return SIGRTMAX;
    auto found = signals.find(wanted);
    if (found == signals.end()) {
        throw Failure{"AttributeError: module 'signal' has no attribute '" + wanted + "'"};
    }
    return found->second;
}

void sendSignal(pid_t pid, int number) {
    if (kill(pid, number) != 0) failWithErrno(errno);
}

/// time.sleep(seconds), the rest slept again after an interruption.
void sleepFor(const Json& seconds) {
    double value = seconds.get<double>();
    if (value < 0) throw Failure{"ValueError: sleep length must be non-negative"};
    timespec left{
        static_cast<time_t>(value),
        static_cast<long>((value - static_cast<double>(static_cast<time_t>(value))) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Json installer(const Json& sc, const Args&) {
    const Json conf = get(sc, "installer", Json::object());
    if (truthy(get(conf, "signal_parent"))) {
        // As a launcher's time limit would: kestrun waits for us meanwhile.
        sendSignal(getppid(), signalNamed(conf.at("signal_parent")));
    }
    if (truthy(get(conf, "sleep"))) {
        // A long installation: /fake/log/installer.done appears only if it runs to its end.
        sleepFor(conf.at("sleep"));
        int fd = open(kInstallerDone, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) failWithErrno(errno);
        close(fd);
    }
    if (const Json& sig = get(conf, "signal"); truthy(sig)) {
        sendSignal(getpid(), sig.is_string() ? signalNamed(sig) : sig.get<int>());
    }
    const Json code = get(conf, "exit", 0);
    if (const Json& stdoutText = get(conf, "stdout"); !stdoutText.is_null()) {
        out(text(stdoutText));
    } else if (equalsZero(code)) {
        out("installer: Package name is Tarvex\ninstaller: Installing at base path /\n"
            "installer: The install was successful.\n");
    } else {
        out("installer: Package name is Tarvex\ninstaller: Installing at base path /\n");
        err("installer: The install failed. (The Installer encountered an error that caused "
            "the installation to fail. Contact the software manufacturer for assistance.)\n");
    }
    return code;
}

/// Characters (code points) of a UTF-8 text, each as its bytes.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        uint32_t point;
        size_t length = std::max<size_t>(1, utf8Sequence(std::string_view(text).substr(i), point));
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

/// A fingerprint as pkgutil prints it: two lines of hexadecimal pairs. Sliced by characters,
/// as Python slices: the first 64, missing ones left empty between their spaces.
std::string fingerprintLines(const std::string& fingerprint) {
    const std::vector<std::string> chars = characters(fingerprint);
    std::vector<std::string> pairs;  // " ".join(fingerprint[i:i + 2] for i in range(0, 64, 2))
    for (size_t i = 0; i < 64; i += 2) {
        std::vector<std::string> pair;
        for (size_t j = i; j < i + 2 && j < chars.size(); ++j) pair.push_back(chars[j]);
        if (i > 0) pairs.push_back(" ");
        for (const auto& c : pair) pairs.push_back(c);
    }
    std::string first, second;  // pairs[:71], pairs[72:]
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i < 71) first += pairs[i];
        if (i >= 72) second += pairs[i];
    }
    return "           " + first + "\n           " + second + "\n";
}

std::string certificateChain(const Json& conf) {
    const Json defaultTeam = "Example Corp (ABCDE12345)";
    const Json team = get(conf, "team", defaultTeam);
    Json chain = get(conf, "chain");
    if (!truthy(chain)) {
        chain = Json::array({"Developer ID Installer: " + pyStr(team),
                             "Developer ID Certification Authority", "Apple Root CA"});
    }
    std::string lines = "   Certificate Chain:\n";
    size_t n = 0;
    for (const Json& entry : chain) {
        ++n;
        const std::string& name = entry.get_ref<const std::string&>();
        Json fingerprint = get(get(conf, "fingerprints", Json::object()), name);
        if (!truthy(fingerprint)) {
            Sha256 digest;
            digest.update(reinterpret_cast<const unsigned char*>(name.data()), name.size());
            fingerprint = name == "Apple Root CA" ? kAppleRootSha256 : digest.hex(kUpperHex);
        }
        lines += "    " + std::to_string(n) + ". " + name +
                 "\n       Expires: 2031-02-01 22:12:15 +0000\n       SHA256 Fingerprint:\n" +
                 fingerprintLines(fingerprint.get<std::string>());
        if (n < chain.size()) lines += "       " + std::string(72, '-') + "\n";
    }
    return lines;
}

Json pkgutil(const Json& sc, const Args& args) {
    const Json conf = get(sc, "pkgutil", Json::object());
    if (truthy(get(conf, "sleep")))
        sleepFor(conf.at("sleep"));  // a check that does not end in time
    const Json trusted = kTrusted;
    const Json status = get(conf, "status", trusted);
    const bool unsigned_ = equalsText(status, "no signature");
    const Json code = get(conf, "exit", unsigned_ ? 1 : 0);
    if (const Json& raw = get(conf, "raw"); !raw.is_null()) {
        out(text(raw));
        return code;
    }
    const std::string pkg = argAfter(args, "--check-signature").value_or("");
    std::string report = "Package \"" + baseName(pkg) + "\":\n   Status: " + pyStr(status) + "\n";
    if (!unsigned_) {
        if (truthy(get(conf, "notarized", true))) {
            report += "   Notarization: trusted by the Apple notary service\n";
        }
        report += "   Signed with a trusted timestamp on: 2024-05-14 09:31:07 +0000\n";
        report += certificateChain(conf);
    }
    out(report);
    return code;
}

Json scutil(const Json& sc, const Args& args) {
    const Json conf = get(sc, "scutil", Json::object());
    if (args != Args{"--proxy"}) {
        err("usage: scutil --proxy\n");
        return 1;
    }
    out(text(get(conf, "stdout", "")));
    return get(conf, "exit", 0);
}

/// The exit status sys.exit gives `code`: None 0, an int itself; anything else is printed to
/// standard error and gives 1.
int exitStatus(const Json& code) {
    if (code.is_null()) return 0;
    if (code.is_boolean()) return code.get<bool>() ? 1 : 0;
    if (code.is_number_integer()) return static_cast<int>(code.get<int64_t>());
    err(pyStr(code) + "\n");
    return 1;
}

/// The path the program was run as: what execve was given, as an interpreter of a script
/// would have it in its argv, not the argv[0] the caller chose.
std::string runPath(char** argv) {
    const auto* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    return path != nullptr ? path : argv[0] != nullptr ? argv[0] : "";
}

int run(int argc, char** argv, const StartState& start) {
    using Tool = Json (*)(const Json&, const Args&);
    static const std::map<std::string, Tool, std::less<>> tools{{"networksetup", networksetup},
                                                                {"ifconfig", ifconfig},
                                                                {"scutil", scutil},
                                                                {"installer", installer},
                                                                {"pkgutil", pkgutil}};
    const Args args(argv + std::min(argc, 1), argv + argc);
    Call call{baseName(runPath(argv)), {runPath(argv)}, start, std::nullopt};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    const Json sc = readScenario();
    if (call.tool == "installer") call.package = packageFacts(argAfter(args, "-pkg"));
    if (call.tool == "pkgutil") call.package = packageFacts(argAfter(args, "--check-signature"));
    record(call);
    auto tool = tools.find(call.tool);
    if (tool == tools.end()) throw Failure{"KeyError: '" + call.tool + "'"};
    return exitStatus(tool->second(sc, args));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // First, before anything could change them.
        const StartState start = readStartState();
        signal(SIGPIPE, SIG_IGN);
        signal(SIGXFSZ, SIG_IGN);
        return run(argc, argv, start);
    } catch (const Failure& failure) {
        (void)!write(2, (failure.message + "\n").data(), failure.message.size() + 1);
    } catch (const Json::exception& e) {
        const std::string message = std::string(e.what()) + "\n";
        (void)!write(2, message.data(), message.size());
    }
    return 1;
}
