// SPDX-License-Identifier: MIT
// What the simulated driver asks the replay of a capture. While a replay is
// loaded, each hook answers its driver call on a channel and returns true
// (setting errno with a -1 result); without one it returns false and the
// simulation answers as usual. Called with the simulation's lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace tavci::sim {

void replay_opening(int channel); // the program opens a channel (-1: not one)
// A read of Length len into buf, which holds room bytes (at most len): the
// result is what len allows, and no byte past room is written (the bytes of a
// reply past what a capture keeps read as zeros).
bool replay_read(int channel, void *buf, size_t len, size_t room, ssize_t *result);
bool replay_write(int channel, const void *buf, size_t len, ssize_t *result);
bool replay_poll(int channel, int timeout_ms, int *result);
bool replay_control(int channel, void *arg, uint64_t length, int *result);

// Ends any replay (tavci_sim_reset()).
void replay_reset();

// The preloaded adapter's report file: the first mismatch is written there
// when it is found, and again when the replay finishes.
void replay_report_to(const char *path);

// The file that the processes of one run share, so that each is judged
// against its own records (a forked child takes the next recorded process, an
// executed image goes on where it was). Without one, a replay keeps its own,
// which its forked children share.
void replay_state_in(const char *path);

} // namespace tavci::sim
