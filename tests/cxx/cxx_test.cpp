// SPDX-License-Identifier: MIT
// The C++ layer (tavci64.hpp) on the simulated adapter: every operation in
// both error forms, ownership of the handle, waits, the status category and
// the trace helpers.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/mman.h>
#include <tuple>

#include "../support.h"
#include "tavci64.hpp"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using tavci64::status;

// Borrows the text and copies nothing, so the text must outlive the span. A literal's terminating
// zero is not counted: bytes_of("ping") is 4 bytes, which is the 4 in "write 3 4 = 4".
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span{text});
}

// Copies by pointer and length, so zero bytes inside the data are kept and an empty span gives "".
std::string text_of(std::span<const std::byte> data) {
    return {reinterpret_cast<const char *>(data.data()), data.size()};
}

enum class Form { error_code, throwing };
// The test loops go over this array, so a case is written once and checked through both sets of
// overloads.
const Form kForms[] = {Form::error_code, Form::throwing};
const char *name_of(Form f) { return f == Form::error_code ? "error_code form" : "throwing form"; }

// Runs an operation in one form and returns the status it reported: through
// the error_code (which must be written, success included), or as the status
// of the tavci64::error thrown.
std::error_code outcome(Form form, const std::function<void(std::error_code *)> &op) {
    if (form == Form::error_code) {
        // Starts as a failure, so an operation that succeeds without clearing its error_code is
        // reported as unsupported_code and the test fails.
        std::error_code ec = status::unsupported_code;
        op(&ec);
        return ec;
    }
    try {
        // The null pointer tells op to call the overload without an error_code. The operations
        // below choose with e ? f(..., *e) : f(...), so a new one must test e before using it.
        op(nullptr);
        // Nothing was thrown, which in this form is how success is reported.
        return {};
    } catch (const tavci64::error &e) {
        // An exception of another type is not caught here and leaves outcome. The two checks tie
        // status() to code(), so that a handler may use either.
        EXPECT_EQ(e.code().category(), tavci64::status_category());
        EXPECT_EQ(e.status(), static_cast<status>(e.code().value()));
        return e.code();
    }
}

// What an operation that ends in s reports: success clears the error_code.
std::error_code reported(status s) {
    // A default error_code is value 0 in the system category, and comparing two error_codes
    // compares their categories too. Success therefore needs its own branch: a 0 in the tavci64
    // category would not equal a cleared code.
    return s == status::success ? std::error_code{} : tavci64::make_error_code(s);
}

// Takes its set-up from SimTest. Tests that loop over cases also call SimTest::SetUp() themselves,
// to give a case a fresh simulator.
class Cxx : public SimTest {};

TEST(CxxStatus, CategoryTextsAreTheLibrarys) {
    EXPECT_STREQ(tavci64::status_category().name(), "tavci64");
    // Goes through the codes by number, so a text that differs between the category and the C
    // function shows up with its code.
    for (int code = 0; code < TAVCI_STATUS_COUNT; ++code) {
        const std::error_code ec = static_cast<status>(code);
        EXPECT_EQ(ec.value(), code);
        EXPECT_EQ(ec.message(), TavCiStatusMessage(static_cast<uint32_t>(code))) << code;
    }
    // message() accepts any int, so negative and very large values must come back with a text as
    // well.
    for (int code : {41, INT_MAX, -1})
        EXPECT_EQ(tavci64::status_category().message(code), "Error code not supported.");
}

TEST(CxxStatus, ComparesAsUsersExpect) {
    // The enumerator converts to an error_code implicitly, which is also what lets the comparisons
    // below name a bare status.
    std::error_code ec = status::recv_fifo_empty;
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec, status::recv_fifo_empty);
    EXPECT_NE(ec, status::timeout);
    std::ostringstream printed;
    printed << ec;
    // The standard stream operator prints the category name, a colon and the value. This fixes
    // recv_fifo_empty at 21, the number that also appears in the trace records.
    EXPECT_EQ(printed.str(), "tavci64:21");
    EXPECT_FALSE(std::error_code(status::success));
    EXPECT_EQ(status::invalid_parameter, static_cast<status>(TAVCI_INVALID_PARAMETER));
    // Ties the end of the enumeration to the C count: a status added to one of them alone breaks
    // this line.
    EXPECT_EQ(static_cast<int>(status::unsupported_code), TAVCI_STATUS_COUNT - 1);
}

TEST(CxxStatus, NeverEqualsAnErrnoOfTheSameNumber) {
    // 21 is EISDIR, 38 ENOSYS, 34 ERANGE...: equal numbers are no reason to match.
    for (int code = 0; code < TAVCI_STATUS_COUNT; ++code) {
        const std::error_code ec = static_cast<status>(code);
        // Comparing a code with a condition asks both categories whether they are equivalent,
        // unlike the comparisons of two codes below, which look at category and value alone.
        EXPECT_NE(ec, std::error_condition(code, std::generic_category())) << code;
        EXPECT_NE(ec, std::error_code(code, std::system_category())) << code;
        EXPECT_NE(ec, std::error_code(code, std::generic_category())) << code;
        // If the default condition were in the generic category, the code would match the errno
        // condition it maps to, so the category must not map there, not even for 0.
        EXPECT_NE(ec.default_error_condition().category(), std::generic_category());
    }
    // std::errc turns into a generic condition. Even where the meaning is close, as with a
    // timeout, callers have to compare with tavci64::status.
    EXPECT_NE(std::error_code(status::timeout), std::errc::timed_out);
    EXPECT_NE(std::error_code(status::channel_disconnected), std::errc::function_not_supported);
}

TEST(CxxStatus, ErrorCarriesTheStatusAndItsText) {
    const tavci64::error e(status::recv_fifo_empty, "tavci64::channel::recv");
    EXPECT_EQ(e.status(), status::recv_fifo_empty);
    EXPECT_EQ(e.code(), status::recv_fifo_empty);
    // what() is the text given to the constructor, then ": ", then the status message.
    EXPECT_STREQ(e.what(), "tavci64::channel::recv: The receive fifo is empty.");
    // Code that handles std::system_error sees the error through this base, and must still find
    // the category and value there.
    const std::system_error &as_system_error = e;
    EXPECT_EQ(as_system_error.code().category().name(), std::string_view("tavci64"));
}

// Transfers: each case on a fresh exclusive channel (15, descriptor 3), in
// both forms, with the driver calls it makes.
enum class Op { send, recv, ioctl };

struct TransferCase {
    const char *name;
    Op op;
    std::chrono::milliseconds wait;
    // Runs after the channel is created and the call log emptied, so an armed failure hits the
    // transfer and not the creation.
    std::function<void()> arrange;
    status expected;
    // Checked when the operation returns a value, that is, not after a throw.
    int64_t result; // bytes sent or received, or the control request's result
    // The whole driver log of the transfer, in order: an extra poll or a missing pause fails the
    // case.
    Lines calls;
};

TEST_F(Cxx, TransfersInBothForms) {
    const auto queue_reply = [] { tavci_sim_queue_message(15, "pong", 4); };
    // Returns a closure to run later, after fail itself has returned, so op and err have to be
    // captured by value.
    const auto fail = [](TavCiSimOp op, int err) { return [=] { tavci_sim_fail_next(op, err); }; };
    const auto nothing = [] {};
    const TransferCase cases[] = {
        {"send", Op::send, 0ms, nothing, status::success, 4, {"write 3 4 = 4", "pause"}},
        {"send, fifo full",
         Op::send,
         0ms,
         [] { tavci_sim_set_send_capacity(0); },
         status::send_fifo_full,
         0,
         {"write 3 4 = EBUSY"}},
        {"send, channel lost",
         Op::send,
         0ms,
         fail(TAVCI_SIM_WRITE, EIO),
         status::channel_disconnected,
         0,
         {"write 3 4 = EIO"}},
        {"recv, reply waiting",
         Op::recv,
         500ms,
         queue_reply,
         status::success,
         4,
         {"poll 3 500 = 1", "read 3 16 = 4", "pause"}},
        {"recv, no wait",
         Op::recv,
         tavci64::no_wait,
         nothing,
         status::recv_fifo_empty,
         0,
         {"read 3 16 = EAGAIN", "pause"}},
        {"recv, small wait runs out",
         Op::recv,
         5ms,
         nothing,
         status::recv_fifo_empty,
         0,
         {"poll 3 5 = 0", "pause"}},
        {"recv, longest wait",
         Op::recv,
         tavci64::longest_wait,
         queue_reply,
         status::success,
         4,
         {"poll 3 2147483647 = 1", "read 3 16 = 4", "pause"}},
        {"recv, wait forever",
         Op::recv,
         tavci64::wait_forever,
         queue_reply,
         status::success,
         4,
         {"poll 3 -1 = 1", "read 3 16 = 4", "pause"}},
        {"recv, channel lost",
         Op::recv,
         0ms,
         fail(TAVCI_SIM_READ, EIO),
         status::channel_disconnected,
         0,
         {"read 3 16 = EIO", "pause"}},
        {"ioctl",
         Op::ioctl,
         0ms,
         [] { tavci_sim_set_ioctl_result(7, 0); },
         status::success,
         7,
         {"ioctl 3 256 = 7"}},
        {"ioctl, driver asks to retry",
         Op::ioctl,
         0ms,
         fail(TAVCI_SIM_IOCTL, EAGAIN),
         status::recv_fifo_empty,
         -1,
         {"ioctl 3 256 = EAGAIN"}},
        {"ioctl, wait runs out",
         Op::ioctl,
         20ms,
         nothing,
         status::recv_fifo_empty,
         0,
         {"poll 3 20 = 0"}},
        {"ioctl, channel lost",
         Op::ioctl,
         0ms,
         fail(TAVCI_SIM_IOCTL, EIO),
         status::channel_disconnected,
         -1,
         {"ioctl 3 256 = EIO"}},
    };
    for (const auto &c : cases) {
        for (Form form : kForms) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(form));
            // The fixture's set-up ran once for the test; running it again for each case and form
            // brings back channel 15 on descriptor 3 and clears what the last round arranged. The
            // previous channel is already closed, since it died with the loop body.
            SimTest::SetUp();
            initialize();
            auto ch = tavci64::channel::create();
            // Reading the log also empties it. This drops the lines of initialize() and create(),
            // so the later calls() holds the transfer alone.
            calls();
            c.arrange();
            std::array<std::byte, 16> buffer{};
            int64_t result = 0;
            const std::error_code ec = outcome(form, [&](std::error_code *e) {
                switch (c.op) {
                case Op::send:
                    result = static_cast<int64_t>(e ? ch.send(bytes_of("ping"), *e)
                                                    : ch.send(bytes_of("ping")));
                    break;
                case Op::recv: {
                    const auto got = e ? ch.recv(buffer, c.wait, *e) : ch.recv(buffer, c.wait);
                    // recv returns a view into the caller's buffer and not a copy, so the result
                    // is valid as long as the buffer is. When nothing came, only emptiness is
                    // required, not a particular pointer.
                    EXPECT_TRUE(got.empty() || got.data() == buffer.data()) << "a part of buffer";
                    EXPECT_EQ(text_of(got), c.result > 0 ? "pong" : "");
                    result = static_cast<int64_t>(got.size());
                    break;
                }
                case Op::ioctl:
                    result = e ? ch.ioctl(buffer, c.wait, *e) : ch.ioctl(buffer, c.wait);
                    break;
                }
            });
            EXPECT_EQ(ec, reported(c.expected));
            // A throw skips the assignment and leaves result at 0, while a case may expect another
            // value: "ioctl, channel lost" expects -1, which only the error_code form can return.
            if (form == Form::error_code || c.expected == status::success) {
                EXPECT_EQ(result, c.result);
            }
            // Read while ch is still alive, so the close and free of its destructor are not in the
            // list.
            EXPECT_EQ(calls(), c.calls);
            EXPECT_TRUE(ch.is_open()) << "a failed transfer leaves the channel open";
        }
    }
}

// The values sit at the edges of the range. longest_wait is 2147483647 ms, so adding 1 ms is the
// first wait too long, and max() - 1ms is the neighbour of max(), which means forever and is
// taken.
TEST_F(Cxx, WaitsThatDoNotFitAreRefusedBeforeTheLibrary) {
    // Each of these would wrap, in the low 32 bits the library reads, into
    // another wait: 0xFFFFFFFF into "forever", 2^32 + 5 into 5 ms.
    const std::chrono::milliseconds refused[] = {
        -1ms,
        tavci64::longest_wait + 1ms,
        std::chrono::milliseconds{0xFFFFFFFFLL},
        std::chrono::milliseconds{(1LL << 32) + 5},
        std::chrono::milliseconds::min(),
        std::chrono::milliseconds::max() - 1ms,
    };
    initialize();
    auto ch = tavci64::channel::create();
    calls();
    // Turns the library's trace on, after the channel is made. A call that got through would print
    // a record even if it reached no driver, so empty output and an empty driver log together show
    // the refusal came first.
    TavCiTestFlag = 1;
    std::array<std::byte, 8> buffer{};
    for (const auto wait : refused) {
        for (Form form : kForms) {
            SCOPED_TRACE(std::to_string(wait.count()) + " ms, " + name_of(form));
            std::error_code ec;
            const std::string out = stdout_of([&] {
                ec = outcome(form, [&](std::error_code *e) {
                    // In the throwing form recv leaves by the exception before there is a value to
                    // check, so emptiness is tested in the error_code form; the status is checked
                    // after the capture.
                    EXPECT_TRUE(e ? ch.recv(buffer, wait, *e).empty()
                                  : ch.recv(buffer, wait).empty());
                });
                EXPECT_EQ(outcome(form,
                                  [&](std::error_code *e) {
                                      EXPECT_EQ(e ? ch.ioctl(buffer, wait, *e)
                                                  : ch.ioctl(buffer, wait),
                                                0);
                                  }),
                          status::invalid_parameter);
                EXPECT_EQ(outcome(form,
                                  [&](std::error_code *e) {
                                      // Creation takes a wait of its own through its options, and
                                      // the same range applies to it.
                                      auto made = e ? tavci64::channel::create({.wait = wait}, *e)
                                                    : tavci64::channel::create({.wait = wait});
                                      EXPECT_FALSE(made);
                                  }),
                          status::invalid_parameter);
            });
            EXPECT_EQ(ec, status::invalid_parameter);
            EXPECT_EQ(out, "") << "no call reached the library";
            EXPECT_EQ(calls(), Lines{});
        }
    }
    TavCiTestFlag = 0;
}

// A wait in other units than milliseconds, checked before it is converted:
// converting any of the refused ones to milliseconds would overflow (UBSan
// flags hours::max()) or wrap into a wait the caller did not ask for.
struct UnitWait {
    std::string name;
    // Hides the duration's type, so that waits of different units and representations fit in one
    // array.
    std::function<std::error_code(tavci64::channel &, Form, std::span<std::byte>, Op)> call;
    // Three cases: nullopt means the wait is refused, "" means it is taken without a poll (a zero
    // wait), and other text is the exact poll line expected.
    std::optional<std::string> poll; // the recv's poll, when the wait is taken
};

// The closure keeps the wait as a D, so the conversion to milliseconds happens inside recv and
// ioctl, where it is under test. Converting it here would overflow first.
template <class D> UnitWait unit_wait(std::string name, D wait, std::optional<std::string> poll) {
    return {std::move(name),
            [wait](tavci64::channel &ch, Form form, std::span<std::byte> buffer, Op op) {
                return outcome(form, [&](std::error_code *e) {
                    if (op == Op::recv)
                        (void)(e ? ch.recv(buffer, wait, *e) : ch.recv(buffer, wait));
                    else
                        (void)(e ? ch.ioctl(buffer, wait, *e) : ch.ioctl(buffer, wait));
                });
            },
            std::move(poll)};
}

TEST_F(Cxx, WaitsInOtherUnitsAreCheckedInTheirOwn) {
    using namespace std::chrono;
    using days32 = duration<unsigned, std::ratio<86400>>;
    // Some refused waits would wrap to harmless-looking values: 2^61 s times 1000 is 125 * 2^64,
    // which is 0 in 64 bits, "no wait". The limit of 2147483647 ms falls between 2147483 s
    // (2147483000 ms, taken) and 2147484 s (2147484000 ms, refused). 25 days is 2160000000 ms,
    // which fits in an unsigned 32-bit number but is past the limit. 200 s needs a wider type than
    // its own unsigned char before it is multiplied.
    const UnitWait cases[] = {
        unit_wait("2^61 s", seconds(1LL << 61), std::nullopt),
        unit_wait("2^57 h", hours(1LL << 57), std::nullopt),
        unit_wait("hours::max()", hours::max(), std::nullopt),
        unit_wait("hours::min()", hours::min(), std::nullopt),
        unit_wait("minutes::max()", minutes::max(), std::nullopt),
        unit_wait("-1 s", seconds(-1), std::nullopt),
        unit_wait("one second past the longest wait", seconds(2147484), std::nullopt),
        unit_wait("2^64 - 1 unsigned seconds", duration<unsigned long long>(~0ULL), std::nullopt),
        unit_wait("25 days as unsigned", days32(25), std::nullopt),
        unit_wait("-1 h as int", duration<int, std::ratio<3600>>(-1), std::nullopt),
        unit_wait("the longest whole seconds", seconds(2147483), "poll 3 2147483000 = 1"),
        unit_wait("596 h", hours(596), "poll 3 2145600000 = 1"),
        unit_wait("200 s as unsigned char", duration<unsigned char>(200), "poll 3 200000 = 1"),
        unit_wait("0 min", minutes(0), ""),
        unit_wait("forever, as long long ms", duration<long long, std::milli>(LLONG_MAX),
                  "poll 3 -1 = 1"),
    };
    for (const auto &c : cases) {
        for (Op op : {Op::recv, Op::ioctl}) {
            for (Form form : kForms) {
                SCOPED_TRACE(c.name + (op == Op::recv ? ", recv, " : ", ioctl, ") + name_of(form));
                SimTest::SetUp();
                initialize();
                auto ch = tavci64::channel::create();
                // With a message waiting, the poll returns 1 at once for both operations, so even
                // the wait of 596 h ends immediately.
                tavci_sim_queue_message(15, "pong", 4);
                calls();
                std::array<std::byte, 16> buffer{};
                const std::error_code ec = c.call(ch, form, buffer, op);
                const Lines made = calls();
                if (!c.poll) {
                    EXPECT_EQ(ec, status::invalid_parameter);
                    EXPECT_EQ(made, Lines{}) << "refused before the library";
                } else {
                    EXPECT_EQ(ec, std::error_code{});
                    Lines expected;
                    // The expected log is built from the poll line, if there is one, and the lines
                    // of the operation. For 0 min and recv that leaves "read 3 16 = 4" and
                    // "pause".
                    if (!c.poll->empty())
                        expected.push_back(*c.poll);
                    if (op == Op::recv)
                        expected.insert(expected.end(), {"read 3 16 = 4", "pause"});
                    else
                        expected.push_back("ioctl 3 256 = 0");
                    EXPECT_EQ(made, expected);
                }
            }
        }
    }
}

// A message longer than one write moves is refused, not cut: the driver would
// take its first 2147479552 bytes and the library report success. The memory
// is reserved, never touched.
TEST_F(Cxx, MessagesLongerThanOneWriteAreRefused) {
    // Pins the number: 2147479552 is 2^31 - 4096, the most Linux moves in one write with 4 KiB
    // pages.
    static_assert(tavci64::longest_message == 2147479552);
    // Chosen for its low 32 bits, which are 16: a length cut to 32 bits would pass as a short
    // message. In the same way 2^32 would become 0.
    const std::size_t size = (std::size_t{1} << 32) + 16;
    void *mapped =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Must stop the test: a span over MAP_FAILED would point at no memory.
    ASSERT_NE(mapped, MAP_FAILED);
    const std::span<const std::byte> whole(static_cast<const std::byte *>(mapped), size);
    initialize();
    auto ch = tavci64::channel::create();
    calls();
    for (const std::size_t length : {tavci64::longest_message + 1, std::size_t{1} << 32, size}) {
        for (Form form : kForms) {
            SCOPED_TRACE(std::to_string(length) + " bytes, " + name_of(form));
            // Starts at 1, so the 0 expected below has to come from send. In the throwing form the
            // assignment is skipped and it stays 1, which is why that form is not checked.
            std::size_t sent = 1;
            EXPECT_EQ(outcome(form,
                              [&](std::error_code *e) {
                                  sent = e ? ch.send(whole.first(length), *e)
                                           : ch.send(whole.first(length));
                              }),
                      status::invalid_parameter);
            if (form == Form::error_code) {
                EXPECT_EQ(sent, 0u);
            }
            EXPECT_EQ(calls(), Lines{});
        }
    }
    // The longest is the library's to send (the simulated driver takes at most 1 MiB).
    std::error_code ec;
    // One byte less than the first refused length. The call in the log shows it passed the size
    // check; the failure is the driver's EMSGSIZE, which the library reports as
    // channel_disconnected.
    EXPECT_EQ(ch.send(whole.first(tavci64::longest_message), ec), 0u);
    EXPECT_EQ(ec, status::channel_disconnected);
    EXPECT_EQ(calls(), Lines{"write 3 2147479552 = EMSGSIZE"});
    munmap(mapped, size);
}

TEST_F(Cxx, LifecycleInBothForms) {
    const struct {
        const char *name;
        std::function<void()> arrange;
        bool shared;
        status expected;
    } cases[] = {
        {"exclusive", [] {}, false, status::success},
        {"shared", [] {}, true, status::success},
        {"every channel busy",
         [] {
             for (int n = 0; n < 16; ++n)
                 tavci_sim_hold_channel(n, 1);
         },
         false, status::driver_not_loaded},
        {"shared, no channel file", [] { tavci_sim_set_channels(0, 15, TAVCI_SIM_NO_CHANNEL); },
         true, status::driver_not_loaded},
        {"no memory for the handle", [] { tavci_sim_fail_next(TAVCI_SIM_ALLOC, 0); }, true,
         status::no_memory},
    };
    for (const auto &c : cases) {
        for (Form form : kForms) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(form));
            SimTest::SetUp();
            initialize();
            c.arrange();
            tavci64::channel ch;
            tavci64::key key;
            const std::error_code ec = outcome(form, [&](std::error_code *e) {
                if (c.shared)
                    std::tie(ch, key) =
                        e ? tavci64::channel::create_shared(*e) : tavci64::channel::create_shared();
                else
                    ch = e ? tavci64::channel::create(*e) : tavci64::channel::create();
            });
            EXPECT_EQ(ec, reported(c.expected));
            const bool made = c.expected == status::success;
            EXPECT_EQ(ch.is_open(), made);
            EXPECT_EQ(tavci_sim_open_descriptors(), made ? 1 : 0);
            EXPECT_EQ(ch.number(), made && c.shared ? std::optional<int>(15) : std::nullopt);
            EXPECT_EQ(key, made && c.shared ? tavci64::key(15) : tavci64::key());
            if (made) {
                EXPECT_EQ(tavci_sim_descriptor_channel(ch.descriptor()), 15);
            }
        }
    }
}

TEST_F(Cxx, OpenInBothForms) {
    const struct {
        const char *name;
        tavci64::key key;
        std::function<void()> arrange;
        status expected;
    } cases[] = {
        {"by the key of a shared channel", tavci64::key(15), [] {}, status::success},
        {"by a channel number", tavci64::key(4), [] {}, status::success},
        {"only the low 32 bits name the channel", tavci64::key((1LL << 32) + 4), [] {},
         status::success},
        {"no such channel", tavci64::key(-1), [] {}, status::driver_not_loaded},
        {"no memory for the handle", tavci64::key(15),
         [] { tavci_sim_fail_next(TAVCI_SIM_ALLOC, 0); }, status::no_memory},
    };
    initialize();
    auto [shared, key] = tavci64::channel::create_shared();
    ASSERT_EQ(key.channel(), 15);
    for (const auto &c : cases) {
        for (Form form : kForms) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(form));
            c.arrange();
            tavci64::channel ch;
            const std::error_code ec = outcome(form, [&](std::error_code *e) {
                ch = e ? tavci64::channel::open(c.key, *e) : tavci64::channel::open(c.key);
            });
            EXPECT_EQ(ec, reported(c.expected));
            if (c.expected == status::success) {
                EXPECT_EQ(ch.number(), c.key.channel());
                EXPECT_EQ(tavci_sim_descriptor_channel(ch.descriptor()), c.key.channel());
            } else {
                EXPECT_FALSE(ch);
                EXPECT_EQ(ch.number(), std::nullopt);
            }
        }
    }
}

TEST_F(Cxx, InitAndEmptyChannelsReportTheLibrarysStatus) {
    for (Form form : kForms) {
        SCOPED_TRACE(name_of(form));
        SimTest::SetUp();
        // Takes the directory away before init, so init fails with device_not_found and a creation
        // after it with driver_not_loaded.
        tavci_sim_set_directory(TAVCI_SIM_NATIVE_DIR, TAVCI_SIM_ABSENT);
        EXPECT_EQ(
            outcome(form, [](std::error_code *e) { e ? tavci64::init(*e) : tavci64::init(); }),
            status::device_not_found);
        EXPECT_EQ(outcome(form,
                          [](std::error_code *e) {
                              (void)(e ? tavci64::channel::create(*e) : tavci64::channel::create());
                          }),
                  status::driver_not_loaded);
        // A fresh simulator with a working init, so the bad_handle results below come from the
        // empty channel and not from the failed start above.
        SimTest::SetUp();
        EXPECT_EQ(
            outcome(form, [](std::error_code *e) { e ? tavci64::init(*e) : tavci64::init(); }),
            std::error_code{});

        tavci64::channel empty;
        std::array<std::byte, 4> buffer{};
        EXPECT_EQ(
            outcome(form,
                    [&](std::error_code *e) { e ? empty.send(buffer, *e) : empty.send(buffer); }),
            status::bad_handle);
        EXPECT_EQ(outcome(form,
                          [&](std::error_code *e) {
                              (void)(e ? empty.recv(buffer, 1ms, *e) : empty.recv(buffer, 1ms));
                          }),
                  status::bad_handle);
        EXPECT_EQ(outcome(form,
                          [&](std::error_code *e) {
                              e ? empty.ioctl(buffer, 1ms, *e) : empty.ioctl(buffer, 1ms);
                          }),
                  status::bad_handle);
    }
}

// Ownership: the library's Close runs once per handle, never for an empty channel.
TEST_F(Cxx, DestructionClosesExactlyOnce) {
    initialize();
    TavCiTestFlag = 1; // a close of a null handle would show as a trace record
    std::string out = stdout_of([] {
        {
            auto a = tavci64::channel::create();
            EXPECT_EQ(tavci_sim_open_descriptors(), 1);
            tavci64::channel b(std::move(a));
            EXPECT_FALSE(a) << "moved-from";
            EXPECT_EQ(a.native_handle(), nullptr);
            tavci64::channel c;
            c = std::move(b);
            auto &alias = c;
            c = std::move(alias); // self-move keeps the channel
            EXPECT_TRUE(c);
            EXPECT_EQ(tavci_sim_open_descriptors(), 1);
        }
        EXPECT_EQ(tavci_sim_open_descriptors(), 0);
    });
    EXPECT_EQ(calls(), (Lines{"count = 2", "stat /dev/zukel/d0ccb15 = chr",
                              "open /dev/zukel/d0ccb15 RDWR|EXCL = 3", "poll 3 0 = 0", "alloc",
                              "close 3", "free"}));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out; // Create and one Close

    // Assigning over an open channel closes the old one first; close() is final.
    TavCiTestFlag = 0;
    {
        auto a = tavci64::channel::create();
        auto b = tavci64::channel::create();
        EXPECT_EQ(tavci_sim_open_descriptors(), 2);
        a = std::move(b);
        EXPECT_EQ(tavci_sim_open_descriptors(), 1);
        EXPECT_EQ(tavci_sim_descriptor_channel(a.descriptor()), 14);
        calls();
        a.close();
        a.close();
        EXPECT_EQ(calls(), (Lines{"close 4", "free"}));
        EXPECT_FALSE(a);
    }
    EXPECT_EQ(calls(), Lines{}) << "nothing left to close";
}

TEST_F(Cxx, ReleaseAndAdoptMixWithTheCApi) {
    initialize();
    auto [ch, key] = tavci64::channel::create_shared();
    TavCiHandle *raw = ch.native_handle();
    int error = -1;
    // native_handle() lends the pointer: the C call works on it while ch goes on owning it.
    EXPECT_EQ(TavCiSend(raw, "raw", 3, &error, nullptr), 3) << "native_handle keeps ownership";
    // release() hands the handle over without closing it. From here raw belongs to the test, until
    // adopted takes it.
    EXPECT_EQ(ch.release(), raw);
    EXPECT_FALSE(ch);
    EXPECT_EQ(ch.number(), std::nullopt);
    ch = tavci64::channel(); // closes nothing
    EXPECT_EQ(tavci_sim_open_descriptors(), 1);
    {
        // Adopting takes ownership, so the destructor closes the handle and raw must not be used
        // afterwards. The channel number is passed in by the caller.
        tavci64::channel adopted(raw, key.channel());
        EXPECT_EQ(adopted.number(), 15);
    }
    EXPECT_EQ(tavci_sim_open_descriptors(), 0);
    // Without a handle there is no number, even if one is given.
    EXPECT_EQ(tavci64::channel(nullptr, 3).number(), std::nullopt);
}

// descriptor() is the handle's, polls readable exactly while a message waits, and is -1 once
// closed.
TEST_F(Cxx, DescriptorPollsForInput) {
    initialize();
    auto ch = tavci64::channel::create();
    const int fd = ch.descriptor();
    EXPECT_EQ(fd, ch.native_handle()->Descriptor);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "a real descriptor of this process";
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(tavci_sim_queue_message(tavci_sim_descriptor_channel(fd), "hi", 2), 0);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    std::byte buf[8];
    EXPECT_EQ(ch.recv(buf, std::chrono::milliseconds{0}).size(), 2u);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ch.close();
    EXPECT_EQ(ch.descriptor(), -1);
}

TEST_F(Cxx, KeyHoldsTheLibrarysRecord) {
    tavci64::key k(-2);
    EXPECT_EQ(k.channel_index(), -2);
    EXPECT_EQ(k.channel(), -2);
    // channel() reads the low 32 bits as a signed int: 2^32 - 1 is 0xFFFFFFFF there, which is -1.
    EXPECT_EQ(tavci64::key((1LL << 32) - 1).channel(), -1);
    TavCiKey raw{};
    raw.ChannelIndex = 9;
    // Sets a reserved byte, so from_raw differs from key(9) although the channel index is the
    // same.
    raw.Reserved1[7] = 1;
    const tavci64::key from_raw(raw);
    EXPECT_EQ(std::memcmp(&from_raw.native(), &raw, sizeof raw), 0);
    EXPECT_NE(from_raw, tavci64::key(9)) << "every word counts";
    // The key adds no data of its own to the C record.
    static_assert(sizeof(tavci64::key) == sizeof(TavCiKey));
}

// The C++ layer writes no trace of its own: the records are the library's.
TEST_F(Cxx, TraceSettingAndOutputAreTheLibrarys) {
    EXPECT_EQ(TavCiTestFlag, 0x80000000u);
    EXPECT_EQ(tavci64::trace(), tavci64::trace_setting{}) << "not loaded: silent";
    // The setting is packed one byte per field, level lowest: 2 + (8 << 8) + (4 << 16) is
    // 0x00040802.
    tavci64::trace({.level = 2, .limit = 8, .width = 4});
    EXPECT_EQ(TavCiTestFlag, 0x00040802u);
    EXPECT_EQ(tavci64::trace(), (tavci64::trace_setting{2, 8, 4}));
    // Read back, the three low bytes give 1, 2 and 3; the top byte, 0xff, does not show in the
    // setting.
    TavCiTestFlag = 0xff030201u;
    EXPECT_EQ(tavci64::trace(), (tavci64::trace_setting{1, 2, 3}));

    tavci64::trace({.level = 2});
    // The dump has a row of hex values and a row of characters, where the newline (0a) is shown as
    // a dot.
    const std::string dumped = stdout_of([] { tavci64::dump(bytes_of("AB\n")); });
    EXPECT_EQ(dumped, "Length: 3 (0003)\n"
                      "0000:\t41 42 0a   \n"
                      "0000:\t A  B  .   \n"
                      "\n");

    tavci64::trace({});
    initialize();
    std::string out;
    {
        auto ch = tavci64::channel::create();
        // Switched on after create(), so the expected text starts with the record of the send.
        tavci64::trace({.level = 1});
        // Taken while the channel is open, since after close() there is no handle left to print.
        const std::string h = hex32(ch.native_handle());
        std::array<std::byte, 32> buffer{};
        out = stdout_of([&] {
            ch.send(bytes_of("hello"));
            // No message is queued, so recv fails with status 21. The error_code form lets the
            // lambda go on to close(), whose record is expected too.
            std::error_code ec;
            (void)ch.recv(buffer, tavci64::wait_forever, ec);
            ch.close();
        });
        // The length after a recv record is that of the buffer, 32, although nothing was received;
        // after the send it is the 5 bytes of "hello".
        EXPECT_EQ(out, "TavCiSend( Handle=" + h + ", Error=0, WaitTime=0) = 0\n" +
                           "Length: 5 (0005)\n" + "TavCiRecv( Handle=" + h +
                           ", Error=21, WaitTime=-1) = 21\n" + "Length: 32 (0020)\n" +
                           "TavCiClose( Handle=" + h + ") = 0\n");
    }
    TavCiTestFlag = 0;
}

} // namespace
