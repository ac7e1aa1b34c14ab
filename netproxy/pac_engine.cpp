#include "netproxy/pac_engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "duktape.h"

// Duktape unwinds a script error with longjmp, across the helper functions below. So a helper
// keeps no object with a destructor alive while it calls into Duktape: it reads its arguments
// as plain pointers, does its work in a function that returns before the result is pushed
// (`guarded`, which also keeps C++ exceptions out of Duktape), and leaves a text result in the
// state's `scratch`, which outlives the call.

namespace kestrun::netproxy {

/// Everything one heap needs; its address is the heap's user data.
struct PacEngine::State {
    PacEngineSetup setup;
    std::size_t used = 0;  ///< bytes the heap holds, headers included
    duk_context* ctx = nullptr;
    pac::PacClock clock{};
    std::string_view input;  ///< the script for loadScript
    std::string_view url, host;
    const char* functionName = "FindProxyForURL";
    std::string scratch;      ///< a helper's text result, or a call's answer or error
    char ownError[160] = "";  ///< why a call has no answer, when the script itself threw nothing
};

namespace {

using State = PacEngine::State;

// ---- The heap's allocator: every block carries its size in front, so that the total is known.

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(void* udata, duk_size_t size) {
    auto& state = *static_cast<State*>(udata);
    if (size == 0) return nullptr;
    if (size > state.setup.heapLimit - std::min(state.used, state.setup.heapLimit) ||
        state.setup.heapLimit - state.used - size < kHeader) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    state.used += size + kHeader;
    return block + kHeader;
}

std::size_t sizeOfBlock(void* ptr) {
    std::size_t size;
    std::memcpy(&size, static_cast<unsigned char*>(ptr) - kHeader, sizeof size);
    return size;
}

void release(void* udata, void* ptr) {
    if (ptr == nullptr) return;
    auto& state = *static_cast<State*>(udata);
    state.used -= sizeOfBlock(ptr) + kHeader;
    std::free(static_cast<unsigned char*>(ptr) - kHeader);
}

void* reallocate(void* udata, void* ptr, duk_size_t size) {
    if (ptr == nullptr) return allocate(udata, size);
    if (size == 0) {
        release(udata, ptr);
        return nullptr;
    }
    auto& state = *static_cast<State*>(udata);
    std::size_t old = sizeOfBlock(ptr);
    std::size_t others = state.used - old - kHeader;
    if (size > state.setup.heapLimit - std::min(others, state.setup.heapLimit) ||
        state.setup.heapLimit - others - size < kHeader) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(
        std::realloc(static_cast<unsigned char*>(ptr) - kHeader, size + kHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    state.used = others + size + kHeader;
    return block + kHeader;
}

void onFatal(void* udata, const char* message) {
    auto& state = *static_cast<State*>(udata);
    if (state.setup.fatal != nullptr) state.setup.fatal(message);
    std::fprintf(stderr, "script engine failure: %s\n", message != nullptr ? message : "");
    std::abort();
}

// ---- Texts handed out: cut at a limit, on a UTF-8 character boundary.

void cutText(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += "…";
}

constexpr std::size_t kMaxErrorBytes = 1024;

// ---- Helpers of the helpers.

State& stateOf(duk_context* ctx) {
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return *static_cast<State*>(functions.udata);
}

/// Argument `index` as text (ToString, as a script's own call would do).
std::string_view textArg(duk_context* ctx, duk_idx_t index) {
    duk_size_t length = 0;
    const char* text = duk_to_lstring(ctx, index, &length);
    return {text, length};
}

/// Runs `work` with C++ exceptions kept in: false when one was thrown.
template <typename Work>
bool guarded(Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void helperFailed(duk_context* ctx) {
    (void)duk_generic_error(ctx, "a helper function ran out of memory");
    std::abort();  // not reached: duk_generic_error does not return
}

duk_ret_t pushScratch(duk_context* ctx, State& state) {
    duk_push_lstring(ctx, state.scratch.data(), state.scratch.size());
    return 1;
}

duk_ret_t pushBool(duk_context* ctx, bool value) {
    duk_push_boolean(ctx, value ? 1 : 0);
    return 1;
}

/// Every address of `host`: itself when it is an address, else what the resolver finds.
std::vector<std::string> addressesOf(State& state, std::string_view host) {
    if (pac::ParseIpAddress(host)) return {std::string(host)};
    if (host.empty()) return {};
    return state.setup.resolve(std::string(host));
}

/// dnsResolve's address: the IPv4 address `host` is or resolves to, in `scratch`.
bool resolveIpv4(State& state, std::string_view host, bool& found) {
    return guarded([&] {
        std::optional<std::string> address = pac::FirstIpv4(addressesOf(state, host));
        found = address.has_value();
        state.scratch = address.value_or("");
    });
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ';';
        out += item;
    }
    return out;
}

// ---- The helper functions, one each.

duk_ret_t jsIsPlainHostName(duk_context* ctx) {
    return pushBool(ctx, pac::IsPlainHostName(textArg(ctx, 0)));
}

duk_ret_t jsDnsDomainIs(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0), domain = textArg(ctx, 1);
    return pushBool(ctx, pac::DnsDomainIs(host, domain));
}

duk_ret_t jsLocalHostOrDomainIs(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0), hostdom = textArg(ctx, 1);
    return pushBool(ctx, pac::LocalHostOrDomainIs(host, hostdom));
}

duk_ret_t jsDnsDomainLevels(duk_context* ctx) {
    duk_push_int(ctx, pac::DnsDomainLevels(textArg(ctx, 0)));
    return 1;
}

duk_ret_t jsShExpMatch(duk_context* ctx) {
    std::string_view text = textArg(ctx, 0), pattern = textArg(ctx, 1);
    return pushBool(ctx, pac::ShellExpressionMatch(text, pattern));
}

duk_ret_t jsDnsResolve(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0);
    State& state = stateOf(ctx);
    bool found = false;
    if (!resolveIpv4(state, host, found)) helperFailed(ctx);
    if (!found) {
        duk_push_null(ctx);
        return 1;
    }
    return pushScratch(ctx, state);
}

duk_ret_t jsIsResolvable(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0);
    bool found = false;
    if (!resolveIpv4(stateOf(ctx), host, found)) helperFailed(ctx);
    return pushBool(ctx, found);
}

duk_ret_t jsIsInNet(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0), pattern = textArg(ctx, 1), mask = textArg(ctx, 2);
    State& state = stateOf(ctx);
    bool found = false;
    if (!resolveIpv4(state, host, found)) helperFailed(ctx);
    return pushBool(ctx, found && pac::InNet(state.scratch, pattern, mask).value_or(false));
}

duk_ret_t jsConvertAddr(duk_context* ctx) {
    std::optional<std::uint32_t> address = pac::ParseIpv4(textArg(ctx, 0));
    duk_push_uint(ctx, address.value_or(0));
    return 1;
}

duk_ret_t jsMyIpAddress(duk_context* ctx) {
    State& state = stateOf(ctx);
    const std::string& mine = state.setup.facts.myIpAddress;
    if (mine.empty()) {
        duk_push_string(ctx, "127.0.0.1");
    } else {
        duk_push_lstring(ctx, mine.data(), mine.size());
    }
    return 1;
}

duk_ret_t jsMyIpAddressEx(duk_context* ctx) {
    State& state = stateOf(ctx);
    const PacHostFacts& facts = state.setup.facts;
    if (!guarded([&] {
            state.scratch = !facts.myAddresses.empty()   ? joined(facts.myAddresses)
                            : !facts.myIpAddress.empty() ? facts.myIpAddress
                                                         : "127.0.0.1";
        })) {
        helperFailed(ctx);
    }
    return pushScratch(ctx, state);
}

duk_ret_t jsDnsResolveEx(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0);
    State& state = stateOf(ctx);
    if (!guarded([&] { state.scratch = joined(addressesOf(state, host)); })) helperFailed(ctx);
    return pushScratch(ctx, state);
}

duk_ret_t jsIsResolvableEx(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0);
    State& state = stateOf(ctx);
    bool found = false;
    if (!guarded([&] { found = !addressesOf(state, host).empty(); })) helperFailed(ctx);
    return pushBool(ctx, found);
}

duk_ret_t jsIsInNetEx(duk_context* ctx) {
    std::string_view host = textArg(ctx, 0), prefix = textArg(ctx, 1);
    State& state = stateOf(ctx);
    bool inside = false;
    if (!guarded([&] {
            for (const std::string& address : addressesOf(state, host)) {
                inside = inside || pac::InPrefix(address, prefix).value_or(false);
            }
        })) {
        helperFailed(ctx);
    }
    return pushBool(ctx, inside);
}

duk_ret_t jsSortIpAddressList(duk_context* ctx) {
    std::string_view list = textArg(ctx, 0);
    State& state = stateOf(ctx);
    if (!guarded([&] { state.scratch = pac::SortIpAddressList(list); })) helperFailed(ctx);
    return pushScratch(ctx, state);
}

duk_ret_t jsGetClientVersion(duk_context* ctx) {
    duk_push_string(ctx, "1.0");
    return 1;
}

duk_ret_t jsAlert(duk_context* ctx) {
    std::string_view text = textArg(ctx, 0);
    State& state = stateOf(ctx);
    if (!guarded([&] { state.setup.alert(text); })) helperFailed(ctx);
    return 0;
}

using TimeTest = bool (*)(const std::vector<pac::PacValue>&, const pac::PacClock&);

/// The arguments of a time helper as values: numbers kept, everything else as text. Every
/// argument that is not a number is turned to text first, in place, so that nothing here can
/// be unwound by a script's toString.
template <TimeTest test>
duk_ret_t jsTimeHelper(duk_context* ctx) {
    duk_idx_t count = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < count; ++i) {
        if (!duk_is_number(ctx, i)) (void)textArg(ctx, i);
    }
    State& state = stateOf(ctx);
    bool result = false;
    if (!guarded([&] {
            std::vector<pac::PacValue> values;
            for (duk_idx_t i = 0; i < count; ++i) {
                pac::PacValue value;
                if (duk_is_number(ctx, i)) {
                    value.isNumber = true;
                    value.number = duk_get_number(ctx, i);
                } else {
                    duk_size_t length = 0;
                    const char* text = duk_get_lstring(ctx, i, &length);
                    value.text.assign(text != nullptr ? text : "", length);
                }
                values.push_back(std::move(value));
            }
            result = test(values, state.clock);
        })) {
        helperFailed(ctx);
    }
    return pushBool(ctx, result);
}

const duk_function_list_entry kHelpers[] = {
    {"isPlainHostName", jsIsPlainHostName, 1},
    {"dnsDomainIs", jsDnsDomainIs, 2},
    {"localHostOrDomainIs", jsLocalHostOrDomainIs, 2},
    {"isResolvable", jsIsResolvable, 1},
    {"isInNet", jsIsInNet, 3},
    {"dnsResolve", jsDnsResolve, 1},
    {"convert_addr", jsConvertAddr, 1},
    {"myIpAddress", jsMyIpAddress, 0},
    {"dnsDomainLevels", jsDnsDomainLevels, 1},
    {"shExpMatch", jsShExpMatch, 2},
    {"weekdayRange", jsTimeHelper<pac::WeekdayRange>, DUK_VARARGS},
    {"dateRange", jsTimeHelper<pac::DateRange>, DUK_VARARGS},
    {"timeRange", jsTimeHelper<pac::TimeRange>, DUK_VARARGS},
    {"alert", jsAlert, 1},
    {"isResolvableEx", jsIsResolvableEx, 1},
    {"isInNetEx", jsIsInNetEx, 2},
    {"dnsResolveEx", jsDnsResolveEx, 1},
    {"myIpAddressEx", jsMyIpAddressEx, 0},
    {"sortIpAddressList", jsSortIpAddressList, 1},
    {"getClientVersion", jsGetClientVersion, 0},
    {nullptr, nullptr, 0},
};

// ---- The protected steps: each runs inside duk_safe_call, so a script error comes back as a
// value on the stack instead of reaching the fatal handler.

duk_ret_t installHelpers(duk_context* ctx, void*) {
    duk_push_global_object(ctx);
    duk_put_function_list(ctx, -1, kHelpers);
    // The names the Ex helpers are also known by.
    duk_get_prop_string(ctx, -1, "myIpAddress");
    duk_put_prop_string(ctx, -2, "myIPAddress");
    duk_get_prop_string(ctx, -1, "myIpAddressEx");
    duk_put_prop_string(ctx, -2, "myIPAddressEx");
    duk_pop(ctx);
    return 0;
}

bool globalIsFunction(duk_context* ctx, const char* name) {
    duk_get_global_string(ctx, name);
    bool function = duk_is_function(ctx, -1) != 0;
    duk_pop(ctx);
    return function;
}

duk_ret_t loadScript(duk_context* ctx, void* udata) {
    auto& state = *static_cast<State*>(udata);
    duk_push_string(ctx, "PAC");
    duk_compile_lstring_filename(ctx, 0, state.input.data(), state.input.size());
    duk_call(ctx, 0);
    duk_pop(ctx);
    duk_push_boolean(ctx, globalIsFunction(ctx, "FindProxyForURLEx") ||
                              globalIsFunction(ctx, "FindProxyForURL"));
    return 1;
}

const char* typeName(duk_int_t type) {
    switch (type) {
        case DUK_TYPE_UNDEFINED:
            return "undefined";
        case DUK_TYPE_NULL:
            return "null";
        case DUK_TYPE_BOOLEAN:
            return "a boolean";
        case DUK_TYPE_NUMBER:
            return "a number";
        case DUK_TYPE_OBJECT:
            return "an object";
        default:
            return "a value";
    }
}

duk_ret_t callFind(duk_context* ctx, void* udata) {
    auto& state = *static_cast<State*>(udata);
    state.ownError[0] = '\0';
    state.functionName =
        globalIsFunction(ctx, "FindProxyForURLEx") ? "FindProxyForURLEx" : "FindProxyForURL";
    duk_get_global_string(ctx, state.functionName);
    if (!duk_is_function(ctx, -1)) {
        std::snprintf(state.ownError, sizeof state.ownError,
                      "the script defines no FindProxyForURL function");
        return 0;
    }
    duk_push_lstring(ctx, state.url.data(), state.url.size());
    duk_push_lstring(ctx, state.host.data(), state.host.size());
    duk_call(ctx, 2);
    if (!duk_is_string(ctx, -1)) {
        std::snprintf(state.ownError, sizeof state.ownError, "%s returned %s, not a text",
                      state.functionName, typeName(duk_get_type(ctx, -1)));
        return 0;
    }
    duk_size_t length = 0;
    const char* answer = duk_get_lstring(ctx, -1, &length);
    if (length > kPacMaxAnswerBytes) {
        std::snprintf(state.ownError, sizeof state.ownError, "%s returned %lu bytes, more than %lu",
                      state.functionName, static_cast<unsigned long>(length),
                      static_cast<unsigned long>(kPacMaxAnswerBytes));
        return 0;
    }
    if (!guarded([&] { state.scratch.assign(answer, length); })) helperFailed(ctx);
    return 0;
}

/// What the value on top of the stack says, as one text: an Error as "Name: message (line N)",
/// anything else thrown as "uncaught: <value>".
duk_ret_t describeThrown(duk_context* ctx, void* udata) {
    auto& state = *static_cast<State*>(udata);
    bool isError = duk_is_error(ctx, -1) != 0;
    duk_dup(ctx, -1);
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, -1, &length);
    int line = 0;
    if (isError) {
        duk_get_prop_string(ctx, -2, "lineNumber");
        if (duk_is_number(ctx, -1)) line = duk_get_int(ctx, -1);
    }
    if (!guarded([&] {
            std::string_view said(text, length);
            state.scratch = isError ? std::string(said) : "uncaught: " + std::string(said);
            if (line > 0 && said.find("(line ") == std::string_view::npos) {
                state.scratch += " (line " + std::to_string(line) + ")";
            }
        })) {
        helperFailed(ctx);
    }
    return 0;
}

}  // namespace

std::vector<std::string> ResolveWithGetaddrinfo(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> addresses;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (entry->ai_family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        }
        if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

namespace {

void destroyHeap(State& state) {
    if (state.ctx != nullptr) duk_destroy_heap(state.ctx);
    state.ctx = nullptr;
}

/// A new heap with the helpers in it; "" or why not.
std::string createHeap(State& state) {
    destroyHeap(state);
    state.ctx = duk_create_heap(allocate, reallocate, release, &state, onFatal);
    if (state.ctx == nullptr) return "the script engine could not make its heap";
    if (duk_safe_call(state.ctx, installHelpers, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        destroyHeap(state);
        return "the script engine could not set up its helper functions";
    }
    duk_pop(state.ctx);
    return {};
}

/// The error on top of the stack as text (popped).
std::string thrownText(State& state) {
    std::string text = "the script failed, and its error could not be read";
    if (duk_safe_call(state.ctx, describeThrown, &state, 1, 1) == DUK_EXEC_SUCCESS) {
        text = std::move(state.scratch);
    }
    duk_pop(state.ctx);
    cutText(text, kMaxErrorBytes);
    return text;
}

}  // namespace

PacEngine::PacEngine(PacEngineSetup setup) : state_(std::make_unique<State>()) {
    state_->setup = std::move(setup);
    startError_ = createHeap(*state_);
}

PacEngine::~PacEngine() {
    destroyHeap(*state_);
}

std::size_t PacEngine::heapBytes() const {
    return state_->used;
}

std::string PacEngine::Load(std::string_view script) {
    State& state = *state_;
    // Each script starts in a fresh heap: nothing of an earlier one stays defined.
    startError_ = createHeap(state);
    if (!startError_.empty()) return startError_;
    state.input = script;
    if (duk_safe_call(state.ctx, loadScript, &state, 0, 1) != DUK_EXEC_SUCCESS) {
        return thrownText(state);
    }
    bool defined = duk_get_boolean(state.ctx, -1) != 0;
    duk_pop(state.ctx);
    return defined ? "" : "the script defines no FindProxyForURL function";
}

PacAnswer PacEngine::Find(std::string_view url, std::string_view host, const pac::PacClock& clock) {
    State& state = *state_;
    if (!startError_.empty()) return {"", startError_};
    state.clock = clock;
    state.url = url;
    state.host = host;
    if (duk_safe_call(state.ctx, callFind, &state, 0, 1) != DUK_EXEC_SUCCESS) {
        return {"", thrownText(state)};
    }
    duk_pop(state.ctx);
    if (state.ownError[0] != '\0') return {"", state.ownError};
    return {std::move(state.scratch), ""};
}

}  // namespace kestrun::netproxy
