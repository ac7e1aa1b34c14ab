#include "common/fatal.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/output.h"
#include "common/text.h"

namespace kestrun {
namespace {

/// The most frames a trace shows.
constexpr int kTraceFrames = 16;

/// The operator names whose brackets and parentheses are part of the name, longest first.
constexpr std::string_view kOperators[] = {
    "operator<<=", "operator>>=", "operator<=>", "operator<<", "operator>>", "operator<=",
    "operator>=",  "operator->*", "operator->",  "operator()", "operator<",  "operator>"};

/// `name` without its template arguments: every "<...>" group, nested or not, except the
/// brackets that belong to an operator's name.
std::string withoutTemplateArguments(std::string_view name) {
    std::string kept;
    int depth = 0;
    for (size_t i = 0; i < name.size();) {
        if (name.substr(i).starts_with("operator")) {
            std::string_view op = "operator";
            for (std::string_view candidate : kOperators) {
                if (name.substr(i).starts_with(candidate)) {
                    op = candidate;
                    break;
                }
            }
            if (depth == 0) kept += op;
            i += op.size();
            continue;
        }
        char c = name[i++];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            kept += c;
        }
    }
    return kept;
}

/// Where the "(" that opens the group closed by the ")" at `close` stands, or npos.
size_t openingParenthesis(std::string_view name, size_t close) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

/// A demangled function name without its template arguments, its parameter list, its
/// qualifiers or its return type: "kestrun::Fatal", "std::map::operator[]".
std::string shortFunctionName(std::string_view demangled) {
    std::string name = withoutTemplateArguments(demangled);
    // Trailing qualifiers first: "f() const &", then the parameter list itself.
    for (std::string_view suffix : {" &&", " &", " const", " volatile"}) {
        while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    }
    if (name.ends_with(')')) {
        size_t open = openingParenthesis(name, name.size() - 1);
        if (open != std::string::npos && open > 0) name.resize(open);
    }
    // A return type stands before the name, at the top level: not inside "(anonymous
    // namespace)" or "{lambda(int)#1}".
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '(' || c == '{') ++depth;
        if ((c == ')' || c == '}') && depth > 0) --depth;
        if (c == ' ' && depth == 0 && !std::string_view(name).substr(0, i).ends_with("operator")) {
            start = i + 1;
        }
    }
    return name.substr(start);
}

/// The text of a mangled name, or empty when it does not demangle.
std::string demangled(const std::string& mangled) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string();
}

// Not inlined: the frame it drops is its own, never Fatal's.
[[gnu::noinline]] std::string captureTrace() {
    void* frames[kTraceFrames + 1];
    int count = backtrace(frames, kTraceFrames + 1);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string trace = "stack trace:\n";
    // Frame 0 is captureTrace itself.
    for (int i = 1; i < count; ++i) {
        trace += "  ";
        trace += symbols ? TraceFrame(symbols.get()[i]) : "?";
        trace += '\n';
    }
    return trace;
}

}  // namespace

std::string TraceFrame(std::string_view frame) {
    // backtrace_symbols' forms: "prog(_ZN7kestrun5FatalE...+0x1f) [0x...]", "prog(main+0x1f)
    // [0x...]" and "prog(+0x1234) [0x...]" with glibc; "3   prog   0x0000000100003f2c
    // _ZN7kestrun5FatalE... + 31" on macOS.
    std::string symbol;
    std::string module;
    if (size_t open = frame.find('('); open != std::string_view::npos && frame.ends_with(']')) {
        size_t end = frame.find_first_of("+)", open);
        symbol = frame.substr(open + 1, end == std::string_view::npos ? 0 : end - open - 1);
        module = frame.substr(0, open);
        if (symbol.empty() && end != std::string_view::npos && frame[end] == '+') {
            size_t close = frame.find(')', end);
            module += frame.substr(end, close == std::string_view::npos ? 0 : close - end);
        }
    } else {
        std::vector<std::string_view> words;
        for (std::string_view word : Split(frame, ' ')) {
            if (!word.empty()) words.push_back(word);
        }
        // "<index> <module> <address> <symbol> + <offset>"
        if (words.size() >= 4) symbol = words[3];
        if (words.size() >= 2) module = words[1];
    }
    if (!symbol.empty()) {
        std::string name = symbol.starts_with("_Z") ? demangled(symbol) : symbol;
        if (!name.empty()) return shortFunctionName(name);
        return symbol;
    }
    if (size_t slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
    return module.empty() ? "?" : module;
}

void Fatal(std::string message) {
    throw FatalError(std::move(message), captureTrace());
}

void ReportFatal(const FatalError& fatal) {
    // The message may carry a server's or a tool's bytes: escaped, it stays on its one line.
    WriteStderr("panic: " + EscapeControlBytes(fatal.message()) + "\n\n" + fatal.trace());
}

}  // namespace kestrun
