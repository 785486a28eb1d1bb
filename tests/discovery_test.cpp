// SPDX-License-Identifier: MIT
#include <cerrno>

#include "support.h"

namespace {

// Checks how the library finds its device directory, against a simulated file system. The tests
// lay out the native and ESXi directories, initialise, and then look at the returned status, the
// library's globals and the log of simulated system calls. The directory found supplies the stem
// to which a channel number is added when a channel is opened, so some tests go on to create one
// and check the opened path.
class Discovery : public SimTest {};

constexpr const char *kNative = TAVCI_SIM_NATIVE_DIR;
constexpr const char *kEsxi = TAVCI_SIM_ESXI_DIR;

TEST_F(Discovery, NativeDirectoryGivesTheNativeStem) {
    EXPECT_STREQ(dev_file_probe(), "/dev/zukel/d0ccb");
    EXPECT_EQ(TavCiInitialize(nullptr), 0);
    // Without a context the global becomes a pointer with all bits set, so it still differs from
    // the null left by a failed first initialisation.
    EXPECT_EQ(TavCi, reinterpret_cast<void *>(~uintptr_t{0}));
    EXPECT_EQ(isVmware, 0);
    TavCiHandle *h = nullptr;
    // Drops the entries of the probe and the initialisation, so index 2 below is the third call
    // made by the create.
    tavci_sim_clear_log();
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(calls()[2], "open /dev/zukel/d0ccb15 RDWR|EXCL = 3");
    TavCiClose(h);
}

TEST_F(Discovery, EsxiDirectoryAloneGivesTheEsxiStem) {
    // The native directory has to go, because it is looked up first and would win.
    tavci_sim_set_directory(kNative, TAVCI_SIM_ABSENT);
    tavci_sim_set_directory(kEsxi, TAVCI_SIM_DIRECTORY);
    int context = 0;
    EXPECT_EQ(TavCiInitialize(&context), 0);
    EXPECT_EQ(TavCi, &context);
    EXPECT_EQ(isVmware, 1);
    // The order matters: the ESXi path is asked for only after the native one has failed.
    EXPECT_EQ(calls(), (std::vector<std::string>{"stat /dev/zukel = ENOENT",
                                                 "stat /vmfs/devices/char/vmkdriver = dir"}));
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(calls()[2], "open /vmfs/devices/char/vmkdriver/zukel-d0ccb15 RDWR|EXCL = 3");
    TavCiClose(h);
}

TEST_F(Discovery, NativeWinsWhenBothExistAndIsVmwareKeepsItsValue) {
    tavci_sim_set_directory(kEsxi, TAVCI_SIM_DIRECTORY);
    EXPECT_STREQ(dev_file_probe(), "/dev/zukel/d0ccb");
    EXPECT_EQ(isVmware, 0);
    // Set by hand to show that finding the native directory leaves the flag alone instead of
    // writing 0.
    isVmware = 1;
    EXPECT_EQ(TavCiInitialize(nullptr), 0);
    EXPECT_EQ(isVmware, 1);
    // The native lookup being the last call shows that the ESXi path was not tried after it.
    EXPECT_EQ(calls().back(), "stat /dev/zukel = dir");
}

// A regular file at either path does not count as a directory. In the last case the directory
// exists, but its stat fails with EACCES, which must end like an absent one.
TEST_F(Discovery, NoDirectoryFails) {
    struct {
        const char *name;
        TavCiSimNode native;
        TavCiSimNode esxi;
        int stat_fault;
    } cases[] = {
        {"neither", TAVCI_SIM_ABSENT, TAVCI_SIM_ABSENT, 0},
        {"native path is a regular file", TAVCI_SIM_REGULAR_FILE, TAVCI_SIM_ABSENT, 0},
        {"esxi path is a regular file", TAVCI_SIM_ABSENT, TAVCI_SIM_REGULAR_FILE, 0},
        {"stat of the native directory is refused", TAVCI_SIM_DIRECTORY, TAVCI_SIM_ABSENT, EACCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before the layout and the fault, so each case starts without those of the case
        // before.
        tavci_sim_reset();
        tavci_sim_set_directory(kNative, c.native);
        tavci_sim_set_directory(kEsxi, c.esxi);
        if (c.stat_fault != 0)
            tavci_sim_fail_next(TAVCI_SIM_STAT, c.stat_fault);
        TavCiTestFlag = 0;
        int status = -1;
        EXPECT_EQ(stdout_of([&] { status = TavCiInitialize(nullptr); }), "");
        EXPECT_EQ(status, 2);
        EXPECT_EQ(TavCi, nullptr);
        EXPECT_EQ(isVmware, 0);
    }
}

// Neither message ends in a newline, so they run together. The second check calls the probe alone
// and shows that the first part is its own. The spelling is compared exactly.
TEST_F(Discovery, FailureTracesBothFixedMessagesOnOneLine) {
    tavci_sim_set_directory(kNative, TAVCI_SIM_ABSENT);
    TavCiTestFlag = 1;
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(TavCiInitialize(nullptr), 2); }),
              "TavCi: Unable to find Kel deviceTvCiIntialize: Unable to find device ");
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(dev_file_probe(), nullptr); }),
              "TavCi: Unable to find Kel device");
}

TEST_F(Discovery, SuccessWritesNothing) {
    TavCiTestFlag = 2;
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(TavCiInitialize(nullptr), 0); }), "");
}

// The second initialisation fails, yet the context and the ESXi flag of the first one stay; only
// opening channels stops working.
TEST_F(Discovery, LaterFailureForgetsTheStemAndKeepsTheRest) {
    tavci_sim_set_directory(kNative, TAVCI_SIM_ABSENT);
    tavci_sim_set_directory(kEsxi, TAVCI_SIM_DIRECTORY);
    int context = 0;
    ASSERT_EQ(TavCiInitialize(&context), 0);
    tavci_sim_set_directory(kEsxi, TAVCI_SIM_ABSENT);
    EXPECT_EQ(TavCiInitialize(nullptr), 2);
    EXPECT_EQ(TavCi, &context);
    EXPECT_EQ(isVmware, 1);

    // Without a stem nothing is opened, not even the count file.
    tavci_sim_clear_log();
    // Starts non-null so that the null check after the create proves the handle was cleared.
    TavCiHandle *h = reinterpret_cast<TavCiHandle *>(&context);
    EXPECT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(h, nullptr);
    TavCiKey key{};
    EXPECT_EQ(TavCiOpen(&key, &h), 1);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Discovery, IsDirAnswersOnlyForDirectories) {
    // Puts something that exists but is no directory at the ESXi path, so existence alone cannot
    // give 1.
    tavci_sim_set_directory(kEsxi, TAVCI_SIM_REGULAR_FILE);
    EXPECT_EQ(is_dir(kNative), 1);
    EXPECT_EQ(is_dir(kEsxi), 0);
    EXPECT_EQ(is_dir("/nowhere"), 0);
    EXPECT_EQ(is_dir(nullptr), 0);
    EXPECT_EQ(is_dir("/dev/zukel/d0ccb3"), 0); // a channel file
}

} // namespace
