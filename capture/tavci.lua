-- SPDX-License-Identifier: MIT
-- Wireshark dissector for libtavci64 capture files (link type 147, USER0):
-- one record per library call, laid out as in docs/capture-format.md.
--
-- Installed among Wireshark's Lua plugins; or load it by hand with
--   tshark -X lua_script:tavci.lua -r capture.pcapng

local tavci = Proto("tavci", "libtavci64 call")

local calls = {
    [1] = "Initialize", [2] = "Create", [3] = "Open", [4] = "Close",
    [5] = "Send", [6] = "Recv", [7] = "Ioctl",
}

-- The library's status texts, by code.
local statuses = {
    [0] = "Successful.",
    [1] = "DADORUDU driver is not loaded.",
    [2] = "Unable to locate the device on this system.",
    [3] = "Memory allocation error.",
    [4] = "Bad name for the target connection object.",
    [5] = "The requested number of descriptors is not supported.",
    [6] = "The requested descriptor size is not supported.",
    [7] = "Unable to map device's base address register (BAR).",
    [8] = "Unable to map device's doorbell base address.",
    [9] = "Unable to map device's shared ram base address.",
    [10] = "The device is not reporting a shared memory region.",
    [11] = "The requested channel priority is not supported.",
    [12] = "All channels are currently in use for the requested priority.",
    [13] = "All connection objects are currently in use.",
    [14] = "Unable to allocate host memory for the target channel.",
    [15] = "Unable to map channel's host memory into caller's address space.",
    [16] = "Unable to map channel's send descriptor pool into caller's address space.",
    [17] = "Unable to map channel's recv descriptor pool into caller's address space.",
    [18] = "Unable to map channel's doorbell aperature into caller's address space.",
    [19] = "The driver is unable to process the specified object type.",
    [20] = "The send fifo is full.",
    [21] = "The receive fifo is empty.",
    [22] = "The requested message size is larger than the target descriptor size.",
    [23] = "The channel is still in use by 1 or more processes.",
    [24] = "Access to the requested channel is denied.",
    [25] = "The requested channel cannot be opened because it is marked for deletion.",
    [26] = "A valid key must be specified to open a channel.",
    [27] = "The device signature does not match this version of the DADORUDU driver.",
    [28] = "There are no channels pending service of the receive fifo.",
    [29] = "A signal event could not be created for a channel.",
    [30] = "A connection to the channel's event signal could not be obtained.",
    [31] = "The requested function is not implemented.",
    [32] = "The channel has no more pending waiters to alert.",
    [33] = "The requested function for the target channel only supports polling.",
    [34] = "The routine timedout without completing the request.",
    [35] = "The channel interface is not initialized.",
    [36] = "The adapter is not responding to a channel request.",
    [37] = "The caller's environment context is not valid for this function.",
    [38] = "The target channel has been disconnected due to an adapter reset.",
    [39] = "An invalid parameter was passed to this routine.",
    [40] = "Error code not supported.",
}

local f = tavci.fields
f.version = ProtoField.uint16("tavci.version", "Record version")
f.header_length = ProtoField.uint16("tavci.header_length", "Header length")
f.call = ProtoField.uint8("tavci.call", "Call", base.DEC, calls)
-- tshark -T fields prints an integer field's number; this one is its name.
f.call_name = ProtoField.string("tavci.call_name", "Call name")
f.flags = ProtoField.uint8("tavci.flags", "Flags", base.HEX)
f.flag_wait = ProtoField.bool("tavci.flags.wait", "WaitTime given", 8, nil, 0x01)
f.flag_key = ProtoField.bool("tavci.flags.key", "Key given", 8, nil, 0x02)
f.flag_error = ProtoField.bool("tavci.flags.error", "Error given", 8, nil, 0x04)
f.flag_truncated = ProtoField.bool("tavci.flags.truncated", "Cut at the snap length", 8, nil, 0x08)
f.flag_handle = ProtoField.bool("tavci.flags.handle", "Handle pointer given", 8, nil, 0x10)
f.flag_ns = ProtoField.bool("tavci.flags.ns", "Namespace pids given", 8, nil, 0x40)
f.pid = ProtoField.uint32("tavci.pid", "Process id")
f.tid = ProtoField.uint32("tavci.tid", "Thread id")
f.ns_pid = ProtoField.uint32("tavci.ns_pid", "Process id in its pid namespace")
f.ns_tid = ProtoField.uint32("tavci.ns_tid", "Thread id in its pid namespace")
f.channel = ProtoField.int32("tavci.channel", "Channel")
f.status = ProtoField.uint32("tavci.status", "Status", base.DEC, statuses)
f.handle = ProtoField.uint64("tavci.handle", "Handle", base.HEX)
f.result = ProtoField.int64("tavci.result", "Result")
f.length = ProtoField.uint64("tavci.length", "Length argument")
f.wait = ProtoField.uint64("tavci.wait", "WaitTime (ms)")
f.duration = ProtoField.uint64("tavci.duration_ns", "Duration (ns)")
f.monotonic = ProtoField.uint64("tavci.monotonic_ns", "Monotonic time (ns)")
f.key_index = ProtoField.int64("tavci.key_index", "Key ChannelIndex")
f.send_packets = ProtoField.uint64("tavci.send_packets", "SendPackets")
f.send_packet_size = ProtoField.uint64("tavci.send_packet_size", "SendPacketSize")
f.recv_packets = ProtoField.uint64("tavci.recv_packets", "RecvPackets")
f.recv_packet_size = ProtoField.uint64("tavci.recv_packet_size", "RecvPacketSize")
f.priority = ProtoField.int32("tavci.priority", "Priority")
f.errno = ProtoField.int32("tavci.errno", "errno")
f.data_length = ProtoField.uint32("tavci.data_length", "Data length")
f.message_length = ProtoField.uint32("tavci.message_length", "Message length")
f.path = ProtoField.string("tavci.path", "Device path")
f.opens = ProtoField.string("tavci.opens", "Channel opens")
f.open_first = ProtoField.int32("tavci.open.first", "First channel")
f.open_last = ProtoField.int32("tavci.open.last", "Last channel")
f.open_errno = ProtoField.int32("tavci.open.errno", "errno (0: opened)")
f.opens_cut = ProtoField.bool("tavci.opens_cut", "More opens than recorded")

-- What a channel's open answered, as tavci show words it.
local open_answers = {
    [0] = "opened", [1] = "EPERM", [2] = "absent", [4] = "EINTR", [5] = "EIO", [6] = "ENXIO",
    [11] = "EAGAIN", [12] = "ENOMEM", [13] = "EACCES", [16] = "EBUSY", [19] = "ENODEV",
    [20] = "ENOTDIR", [21] = "EISDIR", [22] = "EINVAL", [23] = "ENFILE", [24] = "EMFILE",
    [26] = "ETXTBSY", [30] = "EROFS", [36] = "ENAMETOOLONG", [40] = "ELOOP",
}

-- A failed Create or Open may carry, after the 128 bytes, the answers of the
-- library's opens: a count, a flag word and runs of (first, last, errno).
-- With flag 0x40 the header ends in the pids of the process's own namespace.
local function open_runs(tvb, call, header_length)
    if (call ~= 2 and call ~= 3) or header_length < 132 then
        return nil
    end
    local n = tvb(128, 2):le_uint()
    if 132 + 12 * n > header_length then
        return nil
    end
    local runs = {}
    local words = {}
    for i = 0, n - 1 do
        local at = 132 + 12 * i
        local run = { at = at, first = tvb(at, 4):le_int(), last = tvb(at + 4, 4):le_int(),
                      errno = tvb(at + 8, 4):le_int() }
        runs[#runs + 1] = run
        local channels = tostring(run.first)
        if run.last ~= run.first then
            channels = channels .. "-" .. run.last
        end
        words[#words + 1] = channels .. " " .. (open_answers[run.errno] or ("errno " .. run.errno))
    end
    local cut = bit.band(tvb(130, 2):le_uint(), 1) ~= 0
    if cut then
        words[#words + 1] = "..."
    end
    return runs, table.concat(words, ", "), cut, 132 + 12 * n
end

local data_dissector = Dissector.get("data")

function tavci.dissector(tvb, pinfo, tree)
    if tvb:len() < 128 then
        return 0
    end
    local call = tvb(4, 1):uint()
    local channel = tvb(16, 4):le_int()
    local status = tvb(20, 4):le_uint()
    local header_length = tvb(2, 2):le_uint()
    local has_ns = bit.band(tvb(5, 1):uint(), 0x40) ~= 0 and header_length >= 136
    -- The opens, if any, end where the namespace pids begin.
    local opens_length = has_ns and header_length - 8 or header_length
    local message_length = tvb(124, 4):le_uint()
    local name = calls[call] or ("call " .. call)
    local status_text = statuses[status] or statuses[40]

    pinfo.cols.protocol = "TAVCI"
    pinfo.cols.src = tostring(tvb(8, 4):le_uint()) .. "/" .. tostring(tvb(12, 4):le_uint())
    pinfo.cols.dst = channel >= 0 and ("channel " .. channel) or "-"
    local info = string.format("%s status=%d (%s) result=%s", name, status, status_text,
        tostring(tvb(32, 8):le_int64()))
    if call >= 5 then
        info = info .. " len=" .. message_length
    end
    local runs, opens_text, opens_cut, opens_end = open_runs(tvb, call, opens_length)
    if runs then
        info = info .. " channels: " .. opens_text
    end
    pinfo.cols.info = info

    local t = tree:add(tavci, tvb(0, header_length), "libtavci64 " .. name)
    t:add_le(f.version, tvb(0, 2))
    t:add_le(f.header_length, tvb(2, 2))
    t:add(f.call, tvb(4, 1))
    t:add(f.call_name, tvb(4, 1), name):set_generated()
    local flags = t:add(f.flags, tvb(5, 1))
    flags:add(f.flag_wait, tvb(5, 1))
    flags:add(f.flag_key, tvb(5, 1))
    flags:add(f.flag_error, tvb(5, 1))
    flags:add(f.flag_truncated, tvb(5, 1))
    flags:add(f.flag_handle, tvb(5, 1))
    flags:add(f.flag_ns, tvb(5, 1))
    t:add_le(f.pid, tvb(8, 4))
    t:add_le(f.tid, tvb(12, 4))
    if has_ns then
        t:add_le(f.ns_pid, tvb(header_length - 8, 4))
        t:add_le(f.ns_tid, tvb(header_length - 4, 4))
    end
    t:add_le(f.channel, tvb(16, 4))
    t:add_le(f.status, tvb(20, 4))
    t:add_le(f.handle, tvb(24, 8))
    t:add_le(f.result, tvb(32, 8))
    t:add_le(f.length, tvb(40, 8))
    t:add_le(f.wait, tvb(48, 8))
    t:add_le(f.duration, tvb(56, 8))
    t:add_le(f.monotonic, tvb(64, 8))
    t:add_le(f.key_index, tvb(72, 8))
    if call == 2 then
        t:add_le(f.send_packets, tvb(80, 8))
        t:add_le(f.send_packet_size, tvb(88, 8))
        t:add_le(f.recv_packets, tvb(96, 8))
        t:add_le(f.recv_packet_size, tvb(104, 8))
        t:add_le(f.priority, tvb(112, 4))
    end
    t:add_le(f.errno, tvb(116, 4))
    t:add_le(f.data_length, tvb(120, 4))
    t:add_le(f.message_length, tvb(124, 4))
    if runs then
        local o = t:add(f.opens, tvb(128, opens_end - 128), opens_text)
        o:add(f.opens_cut, tvb(130, 2), opens_cut)
        for _, run in ipairs(runs) do
            local r = o:add(tvb(run.at, 12), "Channels " .. run.first .. " to " .. run.last .. ": " ..
                (open_answers[run.errno] or ("errno " .. run.errno)))
            r:add_le(f.open_first, tvb(run.at, 4))
            r:add_le(f.open_last, tvb(run.at + 4, 4))
            r:add_le(f.open_errno, tvb(run.at + 8, 4))
        end
    end

    if tvb:len() > header_length then
        local rest = tvb(header_length)
        if call == 2 or call == 3 then
            t:add(f.path, rest)
        else
            data_dissector:call(rest:tvb(), pinfo, tree)
        end
    end
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, tavci)
