// SPDX-License-Identifier: MIT
/*
 * tavci64.hpp - C++20 interface to the Kel adapter, header-only, over the C ABI
 * of libtavci64.so.3 (tavci64.h). Nothing here is compiled into the library.
 *
 *     tavci64::init();
 *     auto ch = tavci64::channel::create();
 *     ch.send(std::as_bytes(std::span{request}));
 *     std::array<std::byte, 256> buffer;
 *     std::span<std::byte> reply = ch.recv(buffer, std::chrono::milliseconds{500});
 *     // the channel closes when ch goes out of scope
 *
 * Every operation that can fail comes in two forms: one that throws
 * tavci64::error (a std::system_error carrying the status), and one that takes
 * a std::error_code& as its last argument, never throws, and clears it on
 * success. Built without exceptions (-fno-exceptions), only the error_code
 * forms are declared.
 *
 * Statuses are the library's codes as tavci64::status; an error_code holding
 * one has the category "tavci64" and the library's text as its message.
 *
 * Waits are durations from 0 (no_wait: do not wait) to 2147483647 ms
 * (longest_wait), or wait_forever. Any other duration, negative or too long, is
 * rejected with status::invalid_parameter before the library is called: the
 * library reads only the low 32 bits of a wait, and a duration must never wrap
 * into another one. A wait in coarser units (seconds, hours) is checked in its
 * own units, before it is converted to milliseconds, so no conversion overflows.
 *
 * A message is at most longest_message bytes, what one write moves on Linux;
 * send() refuses a longer one with status::invalid_parameter instead of letting
 * the driver take only its first part.
 *
 * For tests, link the simulated adapter (libtavci64-sim.a, CMake tavci64::sim)
 * in place of the library; this header works on it unchanged.
 */
#ifndef TAVCI64_HPP
#define TAVCI64_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ratio>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "tavci64.h"

#if defined(__cpp_exceptions)
#define TAVCI64_EXCEPTIONS 1
#else
#define TAVCI64_EXCEPTIONS 0
#endif

namespace tavci64 {

/* The library's status codes; the numbers are those of tavci64.h. */
enum class status : int {
    success = TAVCI_SUCCESS,
    driver_not_loaded = TAVCI_DRIVER_NOT_LOADED,
    device_not_found = TAVCI_DEVICE_NOT_FOUND,
    no_memory = TAVCI_NO_MEMORY,
    bad_handle = TAVCI_BAD_HANDLE,
    descriptor_count_unsupported = TAVCI_DESCRIPTOR_COUNT_UNSUPPORTED,
    descriptor_size_unsupported = TAVCI_DESCRIPTOR_SIZE_UNSUPPORTED,
    bar_map_failed = TAVCI_BAR_MAP_FAILED,
    doorbell_map_failed = TAVCI_DOORBELL_MAP_FAILED,
    shared_ram_map_failed = TAVCI_SHARED_RAM_MAP_FAILED,
    no_shared_memory_region = TAVCI_NO_SHARED_MEMORY_REGION,
    priority_unsupported = TAVCI_PRIORITY_UNSUPPORTED,
    priority_channels_busy = TAVCI_PRIORITY_CHANNELS_BUSY,
    connections_busy = TAVCI_CONNECTIONS_BUSY,
    channel_memory_failed = TAVCI_CHANNEL_MEMORY_FAILED,
    channel_memory_map_failed = TAVCI_CHANNEL_MEMORY_MAP_FAILED,
    send_pool_map_failed = TAVCI_SEND_POOL_MAP_FAILED,
    recv_pool_map_failed = TAVCI_RECV_POOL_MAP_FAILED,
    doorbell_aperture_map_failed = TAVCI_DOORBELL_APERTURE_MAP_FAILED,
    object_type_unsupported = TAVCI_OBJECT_TYPE_UNSUPPORTED,
    send_fifo_full = TAVCI_SEND_FIFO_FULL,
    recv_fifo_empty = TAVCI_RECV_FIFO_EMPTY,
    message_too_large = TAVCI_MESSAGE_TOO_LARGE,
    channel_in_use = TAVCI_CHANNEL_IN_USE,
    access_denied = TAVCI_ACCESS_DENIED,
    channel_deleted = TAVCI_CHANNEL_DELETED,
    key_required = TAVCI_KEY_REQUIRED,
    signature_mismatch = TAVCI_SIGNATURE_MISMATCH,
    no_channels_pending = TAVCI_NO_CHANNELS_PENDING,
    event_create_failed = TAVCI_EVENT_CREATE_FAILED,
    event_connect_failed = TAVCI_EVENT_CONNECT_FAILED,
    not_implemented = TAVCI_NOT_IMPLEMENTED,
    no_waiters = TAVCI_NO_WAITERS,
    polling_only = TAVCI_POLLING_ONLY,
    timeout = TAVCI_TIMEOUT,
    not_initialized = TAVCI_NOT_INITIALIZED,
    adapter_not_responding = TAVCI_ADAPTER_NOT_RESPONDING,
    bad_context = TAVCI_BAD_CONTEXT,
    channel_disconnected = TAVCI_CHANNEL_DISCONNECTED,
    invalid_parameter = TAVCI_INVALID_PARAMETER,
    unsupported_code = TAVCI_UNSUPPORTED_CODE
};

} // namespace tavci64

namespace std {
template <> struct is_error_code_enum<tavci64::status> : true_type {};
} // namespace std

namespace tavci64 {

namespace detail {

class status_category_impl final : public std::error_category {
  public:
    const char *name() const noexcept override { return "tavci64"; }
    std::string message(int code) const override {
        return TavCiStatusMessage(static_cast<std::uint32_t>(code));
    }
    // No equivalent() overrides: a status equals no std::errc, even where
    // the numbers agree.
};

// Error codes compare categories by address, so the one instance stays
// visible across shared objects even in programs built with hidden
// visibility. Constant-initialised: usable from static constructors, and no
// guard on the way to it.
TAVCI_API inline const status_category_impl status_category_instance{};

} // namespace detail

/* The category of every tavci64::status. */
inline const std::error_category &status_category() noexcept {
    return detail::status_category_instance;
}

inline std::error_code make_error_code(status s) noexcept {
    return {static_cast<int>(s), status_category()};
}

#if TAVCI64_EXCEPTIONS
/* What the throwing forms throw; code() is the status in status_category(). */
class error : public std::system_error {
  public:
    error(tavci64::status s, const char *what) : std::system_error(make_error_code(s), what) {}
    /* With the diagnosis's explanation (tavci64-diag.hpp): what() is the
     * usual text, a newline, and the explanation's lines. */
    error(tavci64::status s, const char *what, const std::string &explanation)
        : std::system_error(make_error_code(s), what),
          explained_(explanation.empty()
                         ? nullptr
                         : std::make_shared<const std::string>(
                               std::string(std::system_error::what()) + "\n" + explanation)),
          explanation_(explained_ ? explained_->size() - explanation.size() : 0) {}
    tavci64::status status() const noexcept { return static_cast<tavci64::status>(code().value()); }
    const char *what() const noexcept override {
        return explained_ ? explained_->c_str() : std::system_error::what();
    }
    /* The explanation alone, or "" without one. */
    const char *explanation() const noexcept {
        return explained_ ? explained_->c_str() + explanation_ : "";
    }

  private:
    std::shared_ptr<const std::string> explained_; // shared: copies must not throw
    std::size_t explanation_ = 0;
};
#endif

/* Do not wait: the library makes one attempt. */
inline constexpr std::chrono::milliseconds no_wait{0};

/* Wait without limit. Where the driver reports readiness the library waits on
 * it with no time-out (the low 32 bits of this value read as -1); otherwise
 * its count of read attempts is too large ever to run out. */
inline constexpr std::chrono::milliseconds wait_forever = std::chrono::milliseconds::max();

/* The longest finite wait the library can be given: a signed 32-bit count. */
inline constexpr std::chrono::milliseconds longest_wait{std::numeric_limits<std::int32_t>::max()};

/* The longest message send() takes: Linux moves at most this much in one write
 * (2147479552 bytes), and the library makes one write per message. */
inline constexpr std::size_t longest_message = 0x7ffff000;

namespace detail {
template <class D> inline constexpr bool is_wait_duration = false;
template <class Rep, class Period>
inline constexpr bool is_wait_duration<std::chrono::duration<Rep, Period>> =
    std::is_integral_v<Rep> && (std::ratio_divide<Period, std::milli>::den == 1);
} // namespace detail

/* Durations a wait may be given in: integer counts of milliseconds or of a
 * whole multiple of them (seconds, minutes, hours, ...). */
template <class D>
concept wait_duration = detail::is_wait_duration<D>;

namespace detail {

// What one library call gave: its status and the value the caller gets.
template <class T> struct outcome {
    int status;
    T value;
};

// Sets ec from a library status: cleared on success, as std::filesystem does.
inline void set(std::error_code &ec, int code) noexcept {
    if (code == TAVCI_SUCCESS)
        ec.clear();
    else
        ec = make_error_code(static_cast<status>(code));
}

template <class T> T value_or_set(outcome<T> &&o, std::error_code &ec) noexcept {
    set(ec, o.status);
    return std::move(o.value);
}

#if TAVCI64_EXCEPTIONS
// Out of line, so that the call sites keep only a test and a jump.
[[noreturn, gnu::noinline, gnu::cold]] inline void throw_error(int code, const char *what) {
    throw error(static_cast<status>(code), what);
}

inline void throw_if(int code, const char *what) {
    if (code != TAVCI_SUCCESS)
        throw_error(code, what);
}

// Set by tavci64-diag.hpp where a program includes it: the diagnosis of a
// failed init, create or open (call as in tavci64-diag.h), "" without one.
inline std::string (*explain_failure)(int call, int status, const TavCiKey *key) = nullptr;

[[noreturn, gnu::noinline, gnu::cold]] inline void throw_explained(int code, const char *what,
                                                                   int call, const TavCiKey *key) {
    if (explain_failure != nullptr)
        throw error(static_cast<status>(code), what, explain_failure(call, code, key));
    throw error(static_cast<status>(code), what);
}

// The throwing forms of init, create and open: call 1, 2 and 3 (the diagnosis's).
template <class T>
T value_or_explain(outcome<T> &&o, const char *what, int call, const TavCiKey *key) {
    if (o.status != TAVCI_SUCCESS)
        throw_explained(o.status, what, call, key);
    return std::move(o.value);
}

template <class T> T value_or_throw(outcome<T> &&o, const char *what) {
    throw_if(o.status, what);
    return std::move(o.value);
}
#endif

// The WaitTime value the library is given for a wait, or nothing when the
// wait is outside what the library reads without wrapping. The count is
// compared in the wait's own units: converting hours::max() or 2^61 seconds
// to milliseconds would overflow.
template <wait_duration D> constexpr std::optional<std::uint64_t> wait_value(D wait) noexcept {
    constexpr std::uintmax_t ms_per_unit = std::ratio_divide<typename D::period, std::milli>::num;
    constexpr std::uintmax_t longest = static_cast<std::uintmax_t>(longest_wait.count());
    const typename D::rep n = wait.count();
    if constexpr (std::is_signed_v<typename D::rep>) {
        if (n < 0)
            return std::nullopt;
    }
    const auto units = static_cast<std::uintmax_t>(n);
    if (units <= longest / ms_per_unit)
        return static_cast<std::uint64_t>(units * ms_per_unit);
    if constexpr (ms_per_unit == 1) {
        if (units == static_cast<std::uintmax_t>(wait_forever.count()))
            return static_cast<std::uint64_t>(wait_forever.count());
    }
    return std::nullopt;
}

} // namespace detail

/* Finds the driver's device directory; status::device_not_found when there is
 * none. The context is only recorded (in TavCi). */
inline void init(void *context, std::error_code &ec) noexcept {
    detail::set(ec, TavCiInitialize(context));
}
inline void init(std::error_code &ec) noexcept { init(nullptr, ec); }
#if TAVCI64_EXCEPTIONS
inline void init(void *context = nullptr) {
    const int status = TavCiInitialize(context);
    if (status != TAVCI_SUCCESS)
        detail::throw_explained(status, "tavci64::init", 1, nullptr);
}
#endif

/* Names a channel for sharing: create_shared() gives one, open() takes one. */
class key {
  public:
    constexpr key() noexcept = default;
    /* The key of a given channel number, for opening a channel shared by others. */
    constexpr explicit key(std::int64_t channel_index) noexcept {
        raw_.ChannelIndex = channel_index;
    }
    constexpr explicit key(const TavCiKey &raw) noexcept : raw_(raw) {}

    constexpr std::int64_t channel_index() const noexcept { return raw_.ChannelIndex; }
    /* The channel number open() uses: the low 32 bits of the index, signed. */
    constexpr int channel() const noexcept { return static_cast<std::int32_t>(raw_.ChannelIndex); }

    const TavCiKey &native() const noexcept { return raw_; }
    TavCiKey &native() noexcept { return raw_; }

    friend bool operator==(const key &a, const key &b) noexcept {
        return std::memcmp(&a.raw_, &b.raw_, sizeof a.raw_) == 0;
    }

  private:
    TavCiKey raw_{};
};

/* What TavCiCreate records about a new channel; the library applies none of it. */
struct create_options {
    std::uint64_t send_packets = 0;
    std::uint64_t send_packet_size = 0;
    std::uint64_t recv_packets = 0;
    std::uint64_t recv_packet_size = 0;
    int priority = 0;
    std::chrono::milliseconds wait = no_wait;
};

/* An open channel, closed when it is destroyed. Move-only; a moved-from,
 * closed or released channel is empty and closes nothing. Operations on an
 * empty channel fail as the library answers a null handle: status::bad_handle. */
class channel {
  public:
    channel() noexcept = default;
    /* Takes ownership of a handle from the C API; number is its channel, if known. */
    explicit channel(TavCiHandle *handle, std::optional<int> number = std::nullopt) noexcept
        : handle_(handle), number_(handle != nullptr ? number : std::nullopt) {}
    channel(channel &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          number_(std::exchange(other.number_, std::nullopt)) {}
    channel &operator=(channel &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
            number_ = std::exchange(other.number_, std::nullopt);
        }
        return *this;
    }
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;
    ~channel() { close(); }

    /* A free channel, searched from the highest number down, for exclusive use.
     * Fails with status::driver_not_loaded when none opens. */
    [[nodiscard]] static channel create(const create_options &options,
                                        std::error_code &ec) noexcept {
        return detail::value_or_set(make(nullptr, options), ec);
    }
    [[nodiscard]] static channel create(std::error_code &ec) noexcept { return create({}, ec); }

    /* A free channel opened shareably, with the key others open it by. */
    [[nodiscard]] static std::pair<channel, tavci64::key>
    create_shared(const create_options &options, std::error_code &ec) noexcept {
        return detail::value_or_set(make_shared(options), ec);
    }
    [[nodiscard]] static std::pair<channel, tavci64::key>
    create_shared(std::error_code &ec) noexcept {
        return create_shared({}, ec);
    }

    /* Another handle on the channel the key names. */
    [[nodiscard]] static channel open(const tavci64::key &k, std::error_code &ec) noexcept {
        return detail::value_or_set(open_by(k), ec);
    }

    /* Writes one message; returns the bytes written (0 on failure). Never waits.
     * A message longer than longest_message is status::invalid_parameter. */
    std::size_t send(std::span<const std::byte> message, std::error_code &ec) noexcept {
        return detail::value_or_set(send_message(message), ec);
    }

    /* Reads one message into buffer, waiting up to wait for it; returns the part
     * of buffer that holds it (empty on failure). A wait that runs out is
     * status::recv_fifo_empty. The wait may be given in any wait_duration. */
    [[nodiscard]] std::span<std::byte> recv(std::span<std::byte> buffer,
                                            std::chrono::milliseconds wait,
                                            std::error_code &ec) noexcept {
        return recv<std::chrono::milliseconds>(buffer, wait, ec);
    }
    template <wait_duration D>
    [[nodiscard]] std::span<std::byte> recv(std::span<std::byte> buffer, D wait,
                                            std::error_code &ec) noexcept {
        return detail::value_or_set(recv_message(buffer, detail::wait_value(wait)), ec);
    }

    /* The driver's control request on request, after waiting up to wait for
     * input; returns the driver's result (negative on failure). */
    std::int64_t ioctl(std::span<std::byte> request, std::chrono::milliseconds wait,
                       std::error_code &ec) noexcept {
        return ioctl<std::chrono::milliseconds>(request, wait, ec);
    }
    template <wait_duration D>
    std::int64_t ioctl(std::span<std::byte> request, D wait, std::error_code &ec) noexcept {
        return detail::value_or_set(control(request, detail::wait_value(wait)), ec);
    }

#if TAVCI64_EXCEPTIONS
    [[nodiscard]] static channel create(const create_options &options = {}) {
        return detail::value_or_explain(make(nullptr, options), "tavci64::channel::create", 2,
                                        nullptr);
    }
    [[nodiscard]] static std::pair<channel, tavci64::key>
    create_shared(const create_options &options = {}) {
        const tavci64::key shared; // any key: the search opens shareably
        return detail::value_or_explain(make_shared(options), "tavci64::channel::create_shared", 2,
                                        &shared.native());
    }
    [[nodiscard]] static channel open(const tavci64::key &k) {
        return detail::value_or_explain(open_by(k), "tavci64::channel::open", 3, &k.native());
    }
    std::size_t send(std::span<const std::byte> message) {
        return detail::value_or_throw(send_message(message), "tavci64::channel::send");
    }
    [[nodiscard]] std::span<std::byte> recv(std::span<std::byte> buffer,
                                            std::chrono::milliseconds wait) {
        return recv<std::chrono::milliseconds>(buffer, wait);
    }
    template <wait_duration D>
    [[nodiscard]] std::span<std::byte> recv(std::span<std::byte> buffer, D wait) {
        return detail::value_or_throw(recv_message(buffer, detail::wait_value(wait)),
                                      "tavci64::channel::recv");
    }
    std::int64_t ioctl(std::span<std::byte> request, std::chrono::milliseconds wait) {
        return ioctl<std::chrono::milliseconds>(request, wait);
    }
    template <wait_duration D> std::int64_t ioctl(std::span<std::byte> request, D wait) {
        return detail::value_or_throw(control(request, detail::wait_value(wait)),
                                      "tavci64::channel::ioctl");
    }
#endif

    /* Closes the channel now; an empty channel is left alone (the library
     * would trace a close of a null handle). */
    void close() noexcept {
        if (handle_ != nullptr)
            TavCiClose(std::exchange(handle_, nullptr));
        number_.reset();
    }

    /* Gives the handle up to the caller, who must TavCiClose it. */
    [[nodiscard]] TavCiHandle *release() noexcept {
        number_.reset();
        return std::exchange(handle_, nullptr);
    }

    /* The handle, still owned by this channel, for calls into the C API. */
    TavCiHandle *native_handle() const noexcept { return handle_; }

    /* The channel's file descriptor, still owned by this channel: wait on it
     * for input (poll, epoll, an event loop) and then call recv() without a
     * wait. -1 once the channel is closed. */
    int descriptor() const noexcept { return handle_ != nullptr ? handle_->Descriptor : -1; }

    /* The channel number, where the library tells it: for shared and opened
     * channels (from their key). An exclusive channel's number is not known. */
    std::optional<int> number() const noexcept { return number_; }

    bool is_open() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }

  private:
    // One library call each; both error forms are made of these.
    static detail::outcome<channel> make(TavCiKey *k, const create_options &o) noexcept {
        const std::optional<std::uint64_t> w = detail::wait_value(o.wait);
        if (!w)
            return {TAVCI_INVALID_PARAMETER, {}};
        TavCiHandle *h = nullptr;
        const int status = TavCiCreate(k, &h, o.send_packets, o.send_packet_size, o.recv_packets,
                                       o.recv_packet_size, o.priority, &*w);
        return {status, channel(h)};
    }

    static detail::outcome<std::pair<channel, tavci64::key>>
    make_shared(const create_options &o) noexcept {
        tavci64::key k;
        detail::outcome<channel> made = make(&k.native(), o);
        if (made.status == TAVCI_SUCCESS)
            made.value.number_ = k.channel();
        return {made.status, {std::move(made.value), k}};
    }

    static detail::outcome<channel> open_by(const tavci64::key &k) noexcept {
        TavCiHandle *h = nullptr;
        const int status = TavCiOpen(&k.native(), &h);
        return {status, channel(h, k.channel())};
    }

    detail::outcome<std::size_t> send_message(std::span<const std::byte> message) noexcept {
        // One write moves no more than this: a longer message would be cut,
        // with status 0 and a short count.
        if (message.size() > longest_message)
            return {TAVCI_INVALID_PARAMETER, 0};
        int status = TAVCI_SUCCESS;
        const std::int64_t n = TavCiSend(handle_, message.data(), message.size(), &status, nullptr);
        return {status, status == TAVCI_SUCCESS && n > 0 ? static_cast<std::size_t>(n) : 0};
    }

    detail::outcome<std::span<std::byte>> recv_message(std::span<std::byte> buffer,
                                                       std::optional<std::uint64_t> w) noexcept {
        if (!w)
            return {TAVCI_INVALID_PARAMETER, {}};
        int status = TAVCI_SUCCESS;
        const std::int64_t n = TavCiRecv(handle_, buffer.data(), buffer.size(), &status, &*w);
        if (status != TAVCI_SUCCESS || n <= 0)
            return {status, {}};
        return {status, buffer.first(std::min(static_cast<std::size_t>(n), buffer.size()))};
    }

    detail::outcome<std::int64_t> control(std::span<std::byte> request,
                                          std::optional<std::uint64_t> w) noexcept {
        if (!w)
            return {TAVCI_INVALID_PARAMETER, 0};
        int status = TAVCI_SUCCESS;
        const std::int64_t r = TavCiIoctl(handle_, request.data(), request.size(), &status, &*w);
        return {status, r};
    }

    TavCiHandle *handle_ = nullptr;
    std::optional<int> number_;
};

/* The trace setting (TavCiTestFlag) as its three bytes. */
struct trace_setting {
    std::uint8_t level = 0; /* 0 silent, 1 call records and dump lengths, 2+ full dumps */
    std::uint8_t limit = 0; /* the most bytes a dump shows; 0: all */
    std::uint8_t width = 0; /* bytes per dump row; 0: 16 */
    friend constexpr bool operator==(const trace_setting &, const trace_setting &) = default;
};

/* Stores the setting; from then on the environment (TAVCITESTFLAG) is not read. */
inline void trace(trace_setting s) noexcept {
    TavCiTestFlag =
        std::uint32_t{s.level} | std::uint32_t{s.limit} << 8 | std::uint32_t{s.width} << 16;
}

/* The setting in force; level 0 also while it is not yet loaded from the environment. */
inline trace_setting trace() noexcept {
    const std::uint32_t flag = TavCiTestFlag;
    return {static_cast<std::uint8_t>(flag), static_cast<std::uint8_t>(flag >> 8),
            static_cast<std::uint8_t>(flag >> 16)};
}

/* Writes the trace dump of data to stdout, shaped by the trace setting. */
inline void dump(std::span<const std::byte> data) noexcept {
    TavCiPrintBuffer(data.data(), data.size());
}

} // namespace tavci64

#endif /* TAVCI64_HPP */
