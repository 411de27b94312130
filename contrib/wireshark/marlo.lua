-- Wireshark / tshark dissector for the MARLO kit's panel protocol.
--
-- One poll is two UDP datagrams between the panel and the device (the kit's
-- network module), which listens on port 2345:
--   request, panel -> device, 5 bytes:  bargraph level (0..10), then the segment
--                                       codes of the four display digits, left first
--   reply,   device -> panel, 9 or 10:  temperature, light, trimmer 1, trimmer 2 as
--                                       raw 16-bit little-endian words, the key bits,
--                                       and an optional spare byte the panel never reads
-- The panel sends no request of another length and refuses replies of other
-- lengths. It takes a reply from the device's address whatever its source
-- port, so a reply is recognised from any port: a datagram from a device's
-- address to the address and port a request came from.
--
-- Use it once:   tshark -X lua_script:marlo.lua -r capture.pcapng -Y marlo
-- Install it:    cp marlo.lua ~/.local/lib/wireshark/plugins/
-- Other ports:   Decode As... UDP port -> MARLO, or tshark -d udp.port==4000,marlo
-- Several copies (an installed one, another named by -X lua_script:): the
-- first loaded registers MARLO, the others step aside.

local KIT_PORT = 2345
local REQUEST_LENGTH = 5
local MIN_REPLY_LENGTH = 9
local MAX_REPLY_LENGTH = 10
local MAX_LEVEL = 10
local TEMPERATURE_OFFSET = 462 -- word >> 6 counts half degrees from -231.0 °C
local PERCENT_FULL_SCALE = 65472 -- the word 0xFFC0 reads as 100 %

-- Segment codes of the display characters, bit 0 = segment a (top) ... bit 6 =
-- segment g (middle). K, Q, W and X have no pattern. Digits come first, so that
-- the two codes shared by a digit and a letter read as the digit (0x6D is 5 or S,
-- 0x5B is 2 or Z): the display shows one shape for both.
local DISPLAY_SET = {
    { "0", 0x3F }, { "1", 0x06 }, { "2", 0x5B }, { "3", 0x4F }, { "4", 0x66 },
    { "5", 0x6D }, { "6", 0x7D }, { "7", 0x07 }, { "8", 0x7F }, { "9", 0x6F },
    { "A", 0x77 }, { "B", 0x7C }, { "C", 0x39 }, { "D", 0x5E }, { "E", 0x79 },
    { "F", 0x71 }, { "G", 0x3D }, { "H", 0x74 }, { "I", 0x30 }, { "J", 0x1E },
    { "L", 0x38 }, { "M", 0x37 }, { "N", 0x54 }, { "O", 0x5C }, { "P", 0x73 },
    { "R", 0x50 }, { "S", 0x6D }, { "T", 0x78 }, { "U", 0x3E }, { "V", 0x1C },
    { "Y", 0x6E }, { "Z", 0x5B }, { "-", 0x40 }, { "_", 0x08 },
}

-- code -> list of the characters showing it, the digit first.
local CHARACTERS = {}
for _, entry in ipairs(DISPLAY_SET) do
    local list = CHARACTERS[entry[2]] or {}
    list[#list + 1] = entry[1]
    CHARACTERS[entry[2]] = list
end

-- Wireshark loads every copy it finds on its plugin path, and those named by
-- -X lua_script:, each registering MARLO anew, which it refuses. The first
-- copy registers it; any later one steps aside.
local registered, marlo = pcall(Proto, "marlo", "MARLO kit panel protocol")
if not registered then
    return
end

local KEY_STATE = { "pressed", "up" }
local SEGMENT_STATE = { "lit", "dark" }
local BIT7_STATE = { "set (no display character has it)", "clear" }

local f = {
    request = ProtoField.none("marlo.request", "Request (panel to device)"),
    reply = ProtoField.none("marlo.reply", "Reply (device to panel)"),

    level = ProtoField.uint8("marlo.level", "Bargraph level", base.DEC, nil, nil,
        "LEDs of the bargraph to light, 0 to 10"),
    display = ProtoField.string("marlo.display", "Display", base.ASCII,
        "The four display characters, left first; a space for a blank digit, "
            .. "? for a code no character has"),
    segment = ProtoField.uint8("marlo.segment", "Segment code", base.HEX, nil, nil,
        "Segment code of one display digit; bit 0 = a (top) ... bit 6 = g (middle)"),
    char = ProtoField.string("marlo.char", "Character", base.ASCII,
        "The display character whose segment code this is; blank for 0x00, ? for none"),
    seg_a = ProtoField.bool("marlo.segment.a", "a (top)", 8, SEGMENT_STATE, 0x01),
    seg_b = ProtoField.bool("marlo.segment.b", "b (top right)", 8, SEGMENT_STATE, 0x02),
    seg_c = ProtoField.bool("marlo.segment.c", "c (bottom right)", 8, SEGMENT_STATE, 0x04),
    seg_d = ProtoField.bool("marlo.segment.d", "d (bottom)", 8, SEGMENT_STATE, 0x08),
    seg_e = ProtoField.bool("marlo.segment.e", "e (bottom left)", 8, SEGMENT_STATE, 0x10),
    seg_f = ProtoField.bool("marlo.segment.f", "f (top left)", 8, SEGMENT_STATE, 0x20),
    seg_g = ProtoField.bool("marlo.segment.g", "g (middle)", 8, SEGMENT_STATE, 0x40),
    seg_bit7 = ProtoField.bool("marlo.segment.bit7", "Bit 7", 8, BIT7_STATE, 0x80),

    temp_raw = ProtoField.uint16("marlo.temp.raw", "Temperature word", base.HEX),
    temp = ProtoField.double("marlo.temp", "Temperature",
        "Degrees Celsius as the panel shows them: (word >> 6) - 462 half degrees"),
    light_raw = ProtoField.uint16("marlo.light.raw", "Light word", base.HEX),
    light = ProtoField.uint8("marlo.light", "Light", base.DEC, nil, nil,
        "Percent as the panel shows it: word * 100 / 65472, rounded down"),
    light_colour = ProtoField.uint32("marlo.light.colour", "Light colour", base.HEX, nil, nil,
        "The colour the panel fills its light circle with, in the panel's own form "
            .. "0x00BBGGRR (red in the low byte): 0x0032AFAF at 50 %"),
    trim1_raw = ProtoField.uint16("marlo.trim1.raw", "Trimmer 1 word", base.HEX),
    trim1 = ProtoField.uint8("marlo.trim1", "Trimmer 1", base.DEC, nil, nil,
        "Percent as the panel shows it: word * 100 / 65472, rounded down"),
    trim2_raw = ProtoField.uint16("marlo.trim2.raw", "Trimmer 2 word", base.HEX),
    trim2 = ProtoField.uint8("marlo.trim2", "Trimmer 2", base.DEC, nil, nil,
        "Percent as the panel shows it: word * 100 / 65472, rounded down"),
    keys = ProtoField.uint8("marlo.keys", "Keys", base.HEX, nil, nil, "Bit k set: key k pressed"),
    spare = ProtoField.uint8("marlo.spare", "Spare byte", base.HEX, nil, nil,
        "Tenth byte of a 10-byte reply; the panel never reads it"),
    extra = ProtoField.bytes("marlo.extra", "Extra bytes",
        base.NONE, "Bytes after the 5 of a request or the 10 of a reply"),
}
local KEY_FIELDS = {}
for k = 0, 7 do
    KEY_FIELDS[k] = ProtoField.bool("marlo.key" .. k, "Key " .. k, 8, KEY_STATE, 2 ^ k)
    f["key" .. k] = KEY_FIELDS[k]
end
local SEGMENT_BITS = { f.seg_a, f.seg_b, f.seg_c, f.seg_d, f.seg_e, f.seg_f, f.seg_g, f.seg_bit7 }

local fields = {}
for _, field in pairs(f) do
    fields[#fields + 1] = field
end
marlo.fields = fields

local e = {
    request_length = ProtoExpert.new("marlo.request.bad_length", "Request is not 5 bytes long",
        expert.group.PROTOCOL, expert.severity.ERROR),
    reply_short = ProtoExpert.new("marlo.reply.too_short", "Reply shorter than 9 bytes",
        expert.group.PROTOCOL, expert.severity.ERROR),
    reply_long = ProtoExpert.new("marlo.reply.too_long", "Reply longer than 10 bytes",
        expert.group.PROTOCOL, expert.severity.ERROR),
    level_high = ProtoExpert.new("marlo.level.above_10", "Bargraph level above 10",
        expert.group.PROTOCOL, expert.severity.WARN),
    bit7 = ProtoExpert.new("marlo.segment.bit7_set", "Segment code with bit 7 set",
        expert.group.PROTOCOL, expert.severity.WARN),
    no_character = ProtoExpert.new("marlo.segment.no_character",
        "Segment code of no display character", expert.group.PROTOCOL, expert.severity.NOTE),
}
marlo.experts = {
    e.request_length, e.reply_short, e.reply_long, e.level_high, e.bit7, e.no_character,
}

-- The panel's conversions of the reply words -------------------------------

local function half_degrees(word)
    return math.floor(word / 64) - TEMPERATURE_OFFSET
end

-- "23.5°C", "-0.5°C", "0.0°C": always one decimal, from the half degrees.
local function temperature_text(half)
    local magnitude = half < 0 and -half or half
    return string.format("%s%d%s°C", half < 0 and "-" or "", math.floor(magnitude / 2),
        magnitude % 2 == 1 and ".5" or ".0")
end

local function percent(word)
    return math.floor(word * 100 / PERCENT_FULL_SCALE)
end

-- The light circle's colour as the panel keeps it, 0x00BBGGRR:
-- red = green = 100 + 150 * p / 100, blue = p.
local function light_colour(p)
    local x = (100 + math.floor(150 * p / 100)) % 256
    return p * 65536 + x * 256 + x
end

local function bit_set(value, bit)
    return math.floor(value / 2 ^ bit) % 2 == 1
end

local function pressed_keys(keys)
    local list = {}
    for k = 0, 7 do
        if bit_set(keys, k) then
            list[#list + 1] = tostring(k)
        end
    end
    return #list > 0 and table.concat(list, ",") or "none"
end

-- Requests -----------------------------------------------------------------

-- The character a code shows (for the display text), and a description for
-- the tree: 'H', 'blank', '5' (or 'S'), '?'.
local function character_of(code)
    if code == 0x00 then
        return " ", "blank"
    end
    local list = CHARACTERS[code]
    if not list then
        local without_bit7 = code >= 0x80 and CHARACTERS[code - 0x80]
        if without_bit7 then
            return "?", "? (without bit 7 it would be '" .. without_bit7[1] .. "')"
        end
        return "?", "?"
    end
    local shown = "'" .. list[1] .. "'"
    for i = 2, #list do
        shown = shown .. " (or '" .. list[i] .. "')"
    end
    return list[1], shown
end

local function dissect_request(tvb, pinfo, tree)
    local length = tvb:len()
    tree:add(f.request, tvb()):set_generated()

    local text = ""
    local level
    if length >= 1 then
        level = tvb(0, 1):uint()
        local item = tree:add(f.level, tvb(0, 1))
        if level > MAX_LEVEL then
            item:append_text(" (above 10: the panel never sends it)")
            item:add_proto_expert_info(e.level_high,
                "Bargraph level " .. level .. " is above 10; the panel sends 0 to 10")
        else
            item:append_text(" of 10")
        end
    end
    for digit = 1, 4 do
        if digit >= length then
            break
        end
        local range = tvb(digit, 1)
        local code = range:uint()
        local char, shown = character_of(code)
        text = text .. char
        local item = tree:add(f.segment, range)
        item:set_text(string.format("Digit %d: 0x%02x -> %s", digit, code, shown))
        item:add(f.char, range, code == 0x00 and "blank" or char):set_generated()
        for _, bit in ipairs(SEGMENT_BITS) do
            item:add(bit, range)
        end
        if code >= 0x80 then
            item:add_proto_expert_info(e.bit7, string.format(
                "Digit %d: segment code 0x%02x has bit 7 set; no display character has it",
                digit, code))
        elseif char == "?" then
            item:add_proto_expert_info(e.no_character, string.format(
                "Digit %d: segment code 0x%02x is no display character's code", digit, code))
        end
    end
    if length >= 2 then
        tree:add(f.display, tvb(1, math.min(length, REQUEST_LENGTH) - 1), text):set_generated()
    end
    if length > REQUEST_LENGTH then
        tree:add(f.extra, tvb(REQUEST_LENGTH))
    end

    if length ~= REQUEST_LENGTH then
        tree:add_proto_expert_info(e.request_length, string.format(
            "Request of %d bytes, not 5: the panel never sends a request of this length",
            length))
        pinfo.cols.info:set(string.format("Request, %s: the panel never sends one",
            length == 0 and "empty" or length .. " bytes"))
    else
        pinfo.cols.info:set(string.format('Request level %d "%s"', level, text))
    end
end

-- Replies ------------------------------------------------------------------

-- Adds the raw word at `offset` with the value the panel shows beside it, and
-- that value as a field of its own beneath. Returns the shown value, or nil
-- when the datagram ends before the word does.
local function add_word(tvb, tree, offset, raw_field, convert)
    if tvb:len() < offset + 2 then
        return nil
    end
    local range = tvb(offset, 2)
    local word = range:le_uint()
    local item = tree:add_le(raw_field, range)
    local value, text = convert(word, item, range)
    item:append_text(" -> " .. text)
    return value, text
end

local function dissect_reply(tvb, pinfo, tree)
    local length = tvb:len()
    tree:add(f.reply, tvb()):set_generated()

    local _, temp_text = add_word(tvb, tree, 0, f.temp_raw, function(word, item, range)
        local half = half_degrees(word)
        local text = temperature_text(half)
        item:add(f.temp, range, half / 2, "Temperature: " .. text):set_generated()
        return half, text
    end)
    local function percent_word(offset, raw_field, field, name, with_colour)
        return add_word(tvb, tree, offset, raw_field, function(word, item, range)
            local p = percent(word)
            item:add(field, range, p, string.format("%s: %d%%", name, p)):set_generated()
            if with_colour then
                local colour = light_colour(p)
                item:add(f.light_colour, range, colour,
                    string.format("Colour drawn: 0x%08X (0x00BBGGRR)", colour)):set_generated()
            end
            return p, p .. "%"
        end)
    end
    local _, light_text = percent_word(2, f.light_raw, f.light, "Light", true)
    local _, trim1_text = percent_word(4, f.trim1_raw, f.trim1, "Trimmer 1")
    local _, trim2_text = percent_word(6, f.trim2_raw, f.trim2, "Trimmer 2")

    local keys
    if length >= 9 then
        keys = tvb(8, 1):uint()
        local item = tree:add(f.keys, tvb(8, 1))
        item:append_text(" (pressed: " .. pressed_keys(keys) .. ")")
        for k = 0, 7 do
            item:add(KEY_FIELDS[k], tvb(8, 1))
        end
    end
    if length >= 10 then
        tree:add(f.spare, tvb(9, 1)):append_text(" (never read)")
    end
    if length > MAX_REPLY_LENGTH then
        tree:add(f.extra, tvb(MAX_REPLY_LENGTH))
    end

    if length < MIN_REPLY_LENGTH then
        tree:add_proto_expert_info(e.reply_short, string.format(
            "Reply of %d bytes, shorter than 9: the panel refuses it", length))
    elseif length > MAX_REPLY_LENGTH then
        tree:add_proto_expert_info(e.reply_long, string.format(
            "Reply of %d bytes, longer than 10: the panel refuses it", length))
    end
    if length < MIN_REPLY_LENGTH or length > MAX_REPLY_LENGTH then
        pinfo.cols.info:set(string.format("Reply, %s: the panel refuses it",
            length == 0 and "empty" or length .. " bytes"))
    else
        pinfo.cols.info:set(string.format("Reply %s light %s trim %s/%s keys %s", temp_text,
            light_text, trim1_text, trim2_text, pressed_keys(keys)))
    end
end

-- Dissects one datagram, `to_kit` telling which way it goes.
local function dissect(tvb, pinfo, tree, to_kit)
    pinfo.cols.protocol = "MARLO"
    local subtree = tree:add(marlo, tvb())
    if to_kit then
        subtree:append_text(", Request")
        dissect_request(tvb, pinfo, subtree)
    else
        subtree:append_text(", Reply")
        dissect_reply(tvb, pinfo, subtree)
    end
end

-- Which way a datagram goes: to the kit's port it is a request, from it a reply.
-- The kit's port is the one the datagram was handed over for (2345, or the port
-- chosen under Decode As). When both ends use that port, the length decides.
local function goes_to_kit(kit_port, pinfo, length)
    local to_kit = pinfo.dst_port == kit_port
    local from_kit = pinfo.src_port == kit_port
    if to_kit ~= from_kit then
        return to_kit
    end
    return length == REQUEST_LENGTH
end

-- Replies from any port. The panel takes as its reply any datagram from the
-- device's address to its own socket, whatever the source port. So every
-- request is remembered by the client's address and port and the device's
-- address, with the first frame that carried one, and a datagram of a later
-- frame from that device address to that client port is a reply. Frame
-- numbers, not the order of dissection, decide: Wireshark dissects a frame
-- again whenever it is shown, in any order.
local first_request = {} -- "client address:port>device address" -> frame number

local function conversation(client, client_port, device)
    return tostring(client) .. ":" .. client_port .. ">" .. tostring(device)
end

local function is_reply_from_any_port(pinfo)
    local first = first_request[conversation(pinfo.dst, pinfo.dst_port, pinfo.src)]
    return first ~= nil and first < pinfo.number
end

function marlo.init()
    first_request = {}
end

function marlo.dissector(tvb, pinfo, tree)
    local to_kit = goes_to_kit(pinfo.match_uint, pinfo, tvb:len())
    if to_kit then
        local key = conversation(pinfo.src, pinfo.src_port, pinfo.dst)
        first_request[key] = math.min(first_request[key] or pinfo.number, pinfo.number)
    end
    dissect(tvb, pinfo, tree, to_kit)
    return tvb:len()
end

-- Registered on the kit's port, MARLO is also offered under Decode As for
-- every other UDP port.
local udp_port = DissectorTable.get("udp.port")
udp_port:add(KIT_PORT, marlo)

-- UDP asks its heuristic dissectors about a datagram between two ports that
-- no dissector is registered for: a reply from another port is one.
marlo:register_heuristic("udp", function(tvb, pinfo, tree)
    if not is_reply_from_any_port(pinfo) then
        return false
    end
    dissect(tvb, pinfo, tree, false)
    return true
end)

-- UDP hands no empty datagram to any dissector. This post-dissector shows an
-- empty datagram to or from a MARLO port (2345 or one chosen under Decode As),
-- or from a device to a client port that sent it a request, all the same: the
-- panel never sends an empty request and refuses an empty reply.
local marlo_empty = Proto("marlo_empty", "MARLO empty datagrams")
local udp_length_field = Field.new("udp.length")
local marlo_handle = tostring(Dissector.get("marlo"))

local function is_marlo_port(port)
    local handle = udp_port:get_dissector(port)
    return handle ~= nil and tostring(handle) == marlo_handle
end

function marlo_empty.dissector(tvb, pinfo, tree)
    local lengths = { udp_length_field() }
    if #lengths ~= 1 or lengths[1].value ~= 8 then
        return -- not one UDP header (ICMP errors quote a second), or a payload
    end
    local to_kit = is_marlo_port(pinfo.dst_port)
    local from_kit = is_marlo_port(pinfo.src_port)
    local header_end = lengths[1].offset + 4 -- the length field is bytes 4 and 5 of 8
    local empty = tvb:range(header_end, 0):tvb()
    if to_kit or from_kit then
        local kit_port = to_kit and pinfo.dst_port or pinfo.src_port
        dissect(empty, pinfo, tree, goes_to_kit(kit_port, pinfo, 0))
    elseif is_reply_from_any_port(pinfo) then
        dissect(empty, pinfo, tree, false)
    end
end
register_postdissector(marlo_empty)
