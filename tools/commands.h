/* SPDX-License-Identifier: MIT */
/* The commands, one file each; a tool's main lists those it has. */
#ifndef TAVCI_TOOLS_COMMANDS_H
#define TAVCI_TOOLS_COMMANDS_H

#include "tool.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const struct tool_command command_info;     /* info.c */
extern const struct tool_command command_status;   /* status.c */
extern const struct tool_command command_send;     /* send.c */
extern const struct tool_command command_recv;     /* recv.c */
extern const struct tool_command command_exchange; /* exchange.c */
extern const struct tool_command command_capture;  /* capture.cpp */
extern const struct tool_command command_show;     /* show.cpp */
extern const struct tool_command command_help;     /* help.c */
extern const struct tool_command command_run;      /* tavci-sim only: run.c */

#ifdef __cplusplus
}
#endif

#endif
