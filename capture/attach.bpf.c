// SPDX-License-Identifier: MIT
// The probes of tavci capture --pid/--all: a uprobe at the entry of each of
// the library's seven calls keeps the arguments, a uretprobe at its return
// sends one event to the ring buffer with the answer and the message bytes.
// The traced program is only read: nothing of it is written or signalled. An
// event that finds the ring full is counted in lost, never waited for.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "attach_event.h"

char LICENSE[] SEC("license") = "Dual MIT/GPL";

// Set by the tool before loading.
const volatile bool trace_all = false;        // every process, not just targets
const volatile __u32 snap_length = 262016;    // data bytes kept at most
const volatile __u32 key_index_offset = 56;   // offsetof(TavCiKey, ChannelIndex)
const volatile __u32 descriptor_offset = 112; // offsetof(TavCiHandle, Descriptor)
// The reader is woken once this much waits in the ring, or at the first
// event after wake_interval_ns without a wake: waking it on every event (an
// interprocessor interrupt, on a virtual machine an exit to the host) cost
// each call more than the rest of the probes' work together.
const volatile __u64 wake_bytes = 1 << 20;
const volatile __u64 wake_interval_ns = 10000000;

__u64 woken_ns; // when the reader was last woken (set by any processor)

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4 << 20); // set by --buffer
} events SEC(".maps");

// The processes traced without --all (and the children they fork).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __u8);
} targets SEC(".maps");

struct entry {
    __u8 call;
    __u8 flags;
    __u64 entry_ns;
    __u64 args[8];
    __u64 wait;
};

// Calls under way, by thread: one entry a traced thread, freed with it (a
// call ended has call 0).
struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct entry);
} inflight SEC(".maps");

static struct entry *call_of(struct task_struct *task, __u64 flags) {
    return bpf_task_storage_get(&inflight, task, 0, flags);
}

// Where errno is from the thread pointer, by process (found by the tool).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __s64);
} errno_at SEC(".maps");

// Index 0: events lost (ring full, or no room for a call under way).
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} lost SEC(".maps");

// One event being built per processor (entries: the processors, set by the
// tool). A probe preempted on its processor by another's keeps it busy: the
// other's call is then counted as lost.
struct scratch {
    struct tavci_attach_call call;
    __u8 data[TAVCI_ATTACH_MAX_DATA];
    __u64 busy;
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct scratch);
} scratch SEC(".maps");

static void count_lost(void) {
    __u32 zero = 0;
    __u64 *n = bpf_map_lookup_elem(&lost, &zero);
    if (n)
        __sync_fetch_and_add(n, 1);
}

// The flags of a ring buffer output made at now.
static __u64 wake_flags(__u64 now) {
    if (now - woken_ns < wake_interval_ns &&
        bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) < wake_bytes)
        return BPF_RB_NO_WAKEUP;
    woken_ns = now;
    return BPF_RB_FORCE_WAKEUP;
}

static bool traced(__u64 pid_tgid) {
    if (trace_all)
        return true;
    __u32 tgid = pid_tgid >> 32;
    return bpf_map_lookup_elem(&targets, &tgid) != NULL;
}

static int enter(struct pt_regs *ctx, __u8 call) {
    __u64 id = bpf_get_current_pid_tgid();
    if (!traced(id))
        return 0;
    struct entry e = {};
    e.call = call;
    e.entry_ns = bpf_ktime_get_ns();
    e.args[0] = PT_REGS_PARM1(ctx);
    e.args[1] = PT_REGS_PARM2(ctx);
    e.args[2] = PT_REGS_PARM3(ctx);
    e.args[3] = PT_REGS_PARM4(ctx);
    e.args[4] = PT_REGS_PARM5(ctx);
    e.args[5] = ctx->r9; // the sixth argument (x86-64)
    // Create's Priority and WaitTime are passed on the stack, above the return address.
    if (call == 2) {
        __u64 sp = PT_REGS_SP(ctx);
        bpf_probe_read_user(&e.args[6], 8, (void *)(sp + 8));
        bpf_probe_read_user(&e.args[7], 8, (void *)(sp + 16));
    }
    // The WaitTime pointer: Create's 8th argument, a transfer's 5th.
    __u64 wait = call == 2 ? e.args[7] : (call >= 5 ? e.args[4] : 0);
    if (wait != 0) {
        e.flags |= TAVCI_ATTACH_WAIT;
        bpf_probe_read_user(&e.wait, 8, (void *)wait);
    }
    // A call made by a signal handler in the middle of another on this
    // thread takes its place: the outer call is counted as lost.
    struct entry *slot = call_of(bpf_get_current_task_btf(), BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (!slot || slot->call != 0)
        count_lost();
    if (slot)
        *slot = e;
    return 0;
}

static int leave(struct pt_regs *ctx) {
    __u64 id = bpf_get_current_pid_tgid();
    struct entry *e = call_of(bpf_get_current_task_btf(), 0);
    if (!e || e->call == 0)
        return 0; // the call began before the capture
    __u32 cpu = bpf_get_smp_processor_id();
    struct scratch *s = bpf_map_lookup_elem(&scratch, &cpu);
    if (!s || __sync_val_compare_and_swap(&s->busy, 0, 1) != 0) {
        e->call = 0;
        if (s)
            count_lost();
        return 0;
    }
    struct tavci_attach_call *c = &s->call;
    __builtin_memset(c, 0, sizeof *c);
    c->kind = TAVCI_EVENT_CALL;
    c->call = e->call;
    c->flags = e->flags;
    c->pid = id >> 32;
    c->tid = (__u32)id;
    c->entry_ns = e->entry_ns;
    const __u64 now = bpf_ktime_get_ns();
    c->duration_ns = now - e->entry_ns;
    __builtin_memcpy(c->args, e->args, sizeof c->args);
    c->wait = e->wait;
    c->result = PT_REGS_RC(ctx);
    e->call = 0;

    // The pids the process's own namespace gives it.
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct pid *tp = BPF_CORE_READ(task, thread_pid);
    struct pid *gp = BPF_CORE_READ(task, group_leader, thread_pid);
    unsigned int level = BPF_CORE_READ(tp, level);
    if (level < 32) {
        bpf_probe_read_kernel(&c->ns_tid, 4, &tp->numbers[level].nr);
        bpf_probe_read_kernel(&c->ns_pid, 4, &gp->numbers[level].nr);
    }
    // errno as the library left it, in the thread's own storage.
    __u32 tgid = c->pid;
    __s64 *at = bpf_map_lookup_elem(&errno_at, &tgid);
    if (at) {
        __u64 fs = BPF_CORE_READ(task, thread.fsbase);
        if (fs != 0 && bpf_probe_read_user(&c->errno_value, 4, (void *)(fs + *at)) == 0)
            c->flags |= TAVCI_ATTACH_ERRNO;
    }

    __u8 call = c->call;
    __u64 length = 0;
    const void *buffer = NULL;
    if (call == 2 || call == 3) {
        // Create/Open: the key's channel and the handle made.
        if (c->args[0] != 0) {
            c->flags |= TAVCI_ATTACH_KEY;
            bpf_probe_read_user(&c->key_index, 8, (void *)(c->args[0] + key_index_offset));
        }
        if (c->args[1] != 0) {
            c->flags |= TAVCI_ATTACH_HANDLE;
            bpf_probe_read_user(&c->handle, 8, (void *)c->args[1]);
            c->descriptor = -1;
            if (c->result == 0 && c->handle != 0)
                bpf_probe_read_user(&c->descriptor, 4, (void *)(c->handle + descriptor_offset));
        }
    } else if (call >= 5) {
        if (c->args[3] != 0) {
            c->flags |= TAVCI_ATTACH_ERROR;
            bpf_probe_read_user(&c->status, 4, (void *)c->args[3]);
        }
        buffer = (const void *)c->args[1];
        length = c->args[2];
        if (call == 6)
            length = c->result > 0 && (__u64)c->result <= length ? (__u64)c->result : 0;
    }
    __u32 kept = 0;
    if (buffer && length > 0) {
        __u64 want = length < snap_length ? length : snap_length;
        if (want > TAVCI_ATTACH_MAX_DATA)
            want = TAVCI_ATTACH_MAX_DATA;
        kept = (__u32)want;
        if (kept > TAVCI_ATTACH_MAX_DATA)
            kept = TAVCI_ATTACH_MAX_DATA;
        if (bpf_probe_read_user(s->data, kept, buffer) != 0) {
            c->flags |= TAVCI_ATTACH_UNREADABLE;
            kept = 0;
        }
    }
    c->data_length = kept;
    __u64 size = sizeof(struct tavci_attach_call) + kept;
    if (size > sizeof(struct tavci_attach_call) + TAVCI_ATTACH_MAX_DATA)
        size = sizeof(struct tavci_attach_call) + TAVCI_ATTACH_MAX_DATA;
    if (bpf_ringbuf_output(&events, s, size, wake_flags(now)) != 0)
        count_lost();
    __sync_fetch_and_and(&s->busy, 0);
    return 0;
}

#define PROBES(name, number)                                                                       \
    SEC("uprobe") int BPF_KPROBE(enter_##name) { return enter(ctx, number); }                      \
    SEC("uretprobe") int BPF_KRETPROBE(leave_##name) { return leave(ctx); }

PROBES(initialize, 1)
PROBES(create, 2)
PROBES(open, 3)
PROBES(close, 4)
PROBES(send, 5)
PROBES(recv, 6)
PROBES(ioctl, 7)

// The library's opens of channel files during a Create or Open, with what
// each answered: the path at the system call's entry, the answer at its exit.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u64);
    __type(value, __u64);
} opening SEC(".maps");

#define OPENAT 257 // x86-64

SEC("tp_btf/sys_enter")
int BPF_PROG(open_entered, struct pt_regs *regs, long id) {
    if (id != OPENAT)
        return 0;
    __u64 tid = bpf_get_current_pid_tgid();
    struct entry *e = call_of(bpf_get_current_task_btf(), 0);
    if (!e || (e->call != 2 && e->call != 3))
        return 0;
    __u64 path = BPF_CORE_READ(regs, si);
    if (bpf_map_update_elem(&opening, &tid, &path, BPF_ANY) != 0)
        e->flags |= TAVCI_ATTACH_OPENS_LOST;
    return 0;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(open_returned, struct pt_regs *regs, long ret) {
    if (BPF_CORE_READ(regs, orig_ax) != OPENAT)
        return 0;
    __u64 tid = bpf_get_current_pid_tgid();
    __u64 *path = bpf_map_lookup_elem(&opening, &tid);
    if (!path)
        return 0;
    struct tavci_attach_open o = {};
    o.kind = TAVCI_EVENT_OPEN;
    o.tid = (__u32)tid;
    o.result = (__s32)ret;
    bpf_probe_read_user_str(o.path, sizeof o.path, (const void *)*path);
    bpf_map_delete_elem(&opening, &tid);
    // Not a call: the call's record says its open answers are incomplete.
    if (bpf_ringbuf_output(&events, &o, sizeof o, wake_flags(bpf_ktime_get_ns())) != 0) {
        struct entry *e = call_of(bpf_get_current_task_btf(), 0);
        if (e && e->call != 0)
            e->flags |= TAVCI_ATTACH_OPENS_LOST;
    }
    return 0;
}

// A traced process's children are traced from their first call.
SEC("tp_btf/sched_process_fork")
// A forked child has its parent's errno where its parent has it.
int BPF_PROG(forked, struct task_struct *parent, struct task_struct *child) {
    if (child->pid != child->tgid)
        return 0; // a thread: its process is traced already
    __u32 ptgid = parent->tgid, ctgid = child->tgid;
    __s64 *at = bpf_map_lookup_elem(&errno_at, &ptgid);
    if (at) {
        __s64 offset = *at;
        bpf_map_update_elem(&errno_at, &ctgid, &offset, BPF_ANY);
    }
    if (trace_all || !bpf_map_lookup_elem(&targets, &ptgid))
        return 0;
    __u8 one = 1;
    bpf_map_update_elem(&targets, &ctgid, &one, BPF_ANY);
    return 0;
}

// A thread that ends in the middle of a call (killed in a Recv that waits)
// leaves no open in progress behind, which would fill the map or be taken for
// that of a later thread given its id (its call under way goes with its task
// storage); a process that ends leaves no errno place, for another process
// given its pid later, nor filling the map.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(exited, struct task_struct *task) {
    __u32 tgid = task->tgid;
    __u64 id = (__u64)tgid << 32 | (__u32)task->pid;
    bpf_map_delete_elem(&opening, &id);
    if (task->pid == task->tgid)
        bpf_map_delete_elem(&errno_at, &tgid);
    return 0;
}
