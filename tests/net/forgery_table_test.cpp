// Forged copies beside a protected stream, through the whole receiver: the
// intake, packet recovery and the decoding contexts, with a decoder that
// knows the stream's packets (so a packet decoded at the wrong place, or a
// line that is not the stream's, shows) and synthetic arrival times.
//
// The stream: 2,040-sample packets at their pace, a reset packet every 47,
// blocks of 8 normal and 3 recovery packets, 2 % of its datagrams lost
// (never more in a block than its recovery repairs). Beside it a forger
// sends, at 10, 100 and 1,000 a second of stream time, copies of the
// stream's coming and recent datagrams of one kind with ONE header field
// changed. Every row is judged on what a listener would notice: every
// packet of the stream decoded (received or rebuilt) in order on one line
// and with its own content, no move or player reset beyond the stream's
// own, no report per forged packet past the rate limit, no loss in the
// packet statistics that the stream did not have, and no pool that ran full.
//
// Forgers of other timing and shape have rows of their own: rows of random
// bytes under a block's own header just before its own recovery packets
// (also at other row sizes), blocks of the stream's own shape that start
// between its blocks, blocks of the largest shape that never complete,
// exact copies of the coming packets and reset packets, and normal packets
// with the stream's header and random payloads for places ahead of it
// (beside the stream under jitter; a forged payload may decode nowhere the
// stream's copy or recovery fills, and the stream's waiting packets always
// find room). Rows whose forged recovery packets could make recovery work
// are also held to a bound on the erasure decodes they cost above the same
// stream without them.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/packet_header.h"
#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"
#include "support/net/receiver_fakes.h"
#include "support/recovery/reference_code.h"

namespace {

using nettest::Bytes;

constexpr uint32_t kRate = 192'000;
constexpr uint16_t kD = 2040;
constexpr int kK = 8;
constexpr int kM = 3;
constexpr int kResetEvery = 47;
constexpr int kPackets = 944; // 118 whole blocks, 10 s: past the accounting's 8,192 places at 1,000 copies a second
constexpr uint32_t kStart = 50'000'000;
constexpr int32_t kPort = 5000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kPacketNs = int64_t{kD} * kSecond / kRate; // 10.625 ms, exact
constexpr int64_t kClockStart = 1000 * kSecond;
constexpr int kNear = 50; // packets either side that the forger copies from

uint32_t timestampOf(int packet) { return kStart + static_cast<uint32_t>(packet) * kD; }

// A place after the stream's last packet (and within 15 s of it): the
// stream sent nothing there, and a copy that came ahead of it (forged, or
// one of its own with the timestamp moved) is the last resort once its
// place is due (a clear stream's limit; stream protection is the answer),
// judged nowhere.
bool pastTheStream(uint64_t timestamp)
{
    return static_cast<uint32_t>(timestamp) - timestampOf(kPackets) < 15 * kRate;
}

enum class Kind : uint8_t { Normal, Reset, Recovery };

// ---- the stream ----

struct StreamPacket {
    nettest::HeaderFields fields;
    nettest::ResetFields reset;
    Bytes payload;
    Bytes bytes;
    std::array<uint8_t, TRP::kResetBlockSize> resetBlock{}; // as the receiver reads it
};

struct StreamDatagram {
    Kind kind;
    int packet; // the normal packet, or the last one of a recovery packet's block
    Bytes bytes;
};

struct Stream {
    std::vector<StreamPacket> packets;
    std::vector<StreamDatagram> datagrams; // in sending order
    std::array<std::vector<int>, 3> ofKind; // datagram indices of each kind, in sending order
    std::unordered_multimap<uint64_t, int> byPayload;

    // The stream packet whose payload these bytes are, or -1.
    int contentOf(const uint8_t* payload, int32_t length) const
    {
        const auto range = byPayload.equal_range(TRP::datagramFingerprint(payload, static_cast<uint32_t>(length)));
        for (auto it = range.first; it != range.second; ++it) {
            const Bytes& own = packets[static_cast<size_t>(it->second)].payload;
            if (own.size() == static_cast<size_t>(length) && std::memcmp(own.data(), payload, own.size()) == 0)
                return it->second;
        }
        return -1;
    }
};

// The header fields of the stream's packet `i` (past its end too: what
// the encoder would send there).
nettest::HeaderFields streamFields(int i)
{
    nettest::HeaderFields f;
    f.version = 3;
    f.reset = i % kResetEvery == 0;
    f.pilotOn = true;
    f.hasExtras = true; // GPS stamps: second of day and offset
    f.extra17 = 43'200 + static_cast<uint32_t>(i) * kD / kRate;
    f.extra20 = static_cast<uint32_t>(i) * 40'013u % (1u << 20);
    f.hasGain = true;
    f.gainCode = 1'500;
    f.timestamp = timestampOf(i);
    f.duration = kD;
    return f;
}

Stream makeStream()
{
    Stream stream;
    std::mt19937 random(11);
    for (int i = 0; i < kPackets; ++i) {
        StreamPacket packet;
        packet.fields = streamFields(i);
        const nettest::HeaderFields& f = packet.fields;
        packet.payload.resize(300 + random() % 300);
        for (uint8_t& b : packet.payload)
            b = static_cast<uint8_t>(random());
        if (f.reset) {
            for (uint8_t& b : packet.reset.block)
                b = static_cast<uint8_t>(random());
            packet.resetBlock = nettest::expectedResetBlock(packet.reset, f.version);
        }
        packet.bytes = nettest::buildPacket(f, packet.payload, packet.reset);
        stream.byPayload.emplace(
            TRP::datagramFingerprint(packet.payload.data(), static_cast<uint32_t>(packet.payload.size())), i);
        stream.datagrams.push_back({f.reset ? Kind::Reset : Kind::Normal, i, packet.bytes});
        stream.packets.push_back(std::move(packet));

        if (i % kK == kK - 1) {
            const int first = i - (kK - 1);
            size_t longest = 0;
            for (int j = first; j <= i; ++j)
                longest = std::max(longest, stream.packets[static_cast<size_t>(j)].bytes.size());
            const size_t rowBytes = (longest + 7) / 8 * 8;
            std::vector<recovery::test::Row> rows;
            for (int j = first; j <= i; ++j)
                rows.push_back(recovery::test::padNormalPacket(stream.packets[static_cast<size_t>(j)].bytes, rowBytes));
            const auto parity = recovery::test::encodeBlock(rows, kM);
            for (int j = 0; j < kM; ++j) {
                Bytes bytes = nettest::buildRecoveryHeader(3, timestampOf(first), kD, static_cast<uint8_t>(j), kK, kM);
                bytes.insert(bytes.end(), parity[static_cast<size_t>(j)].begin(), parity[static_cast<size_t>(j)].end());
                stream.datagrams.push_back({Kind::Recovery, i, std::move(bytes)});
            }
        }
    }
    for (size_t d = 0; d < stream.datagrams.size(); ++d)
        stream.ofKind[static_cast<size_t>(stream.datagrams[d].kind)].push_back(static_cast<int>(d));
    return stream;
}

const Stream& theStream()
{
    static const Stream stream = makeStream();
    return stream;
}

// ---- the decoder ----

struct Decode {
    uint64_t timestamp;
    int32_t duration;
    int32_t context;
    bool reset;
    bool recovered;
    int content; // the stream packet whose payload it carried
    bool late;   // the playout position had passed it
};

// Decodes what the codec would: a payload of the stream under the header
// fields the codec reads it with (version, twoHalves, noQuad, a duration
// that gives the packet's sample count, the reset block of a reset packet),
// in a context set up by a reset packet of that version. The timestamp,
// the gain, the pilot flag and the GPS stamps only travel with the block,
// as in the codec: a copy that differs in those decodes.
class StreamCheckingDecoder final : public PacketDecoder {
public:
    explicit StreamCheckingDecoder(const Stream& stream) : stream_(stream) {}

    void processResetPacket(const PacketRecord& record, DecodingContext& context) override
    {
        context.errorLatched = false;
        const int content = decodable(record);
        if (content < 0 || !record.reset
            || std::memcmp(record.resetBlock, stream_.packets[static_cast<size_t>(content)].resetBlock.data(),
                           TRP::kResetBlockSize) != 0) {
            context.errorLatched = true;
            return;
        }
        context.streamVersion = record.version;
        take(record, context, content);
    }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override
    {
        // A payload the stream never sent, handed to the codec where one of
        // the stream's packets goes.
        if (stream_.contentOf(record.payload, record.payloadLength) < 0 && !pastTheStream(record.timestamp.value())
            && forgedPayloads++ == 0)
            firstForgedPayload = record.timestamp.value();
        if (context.errorLatched)
            return;
        const int content = decodable(record);
        if (content < 0 || context.streamVersion != record.version) {
            context.errorLatched = true;
            return;
        }
        take(record, context, content);
    }

    const DecodingContext* pool = nullptr;
    const nettest::FakePlayout* playout = nullptr;
    std::vector<Decode> decodes;
    size_t forgedPayloads = 0;
    uint64_t firstForgedPayload = 0;

private:
    int decodable(const PacketRecord& record) const
    {
        const int content = stream_.contentOf(record.payload, record.payloadLength);
        if (content < 0)
            return -1;
        const nettest::HeaderFields& own = stream_.packets[static_cast<size_t>(content)].fields;
        const bool readsAlike = record.version == own.version && record.twoHalves == own.twoHalves &&
                                record.noQuad == own.noQuad && record.duration == own.duration &&
                                record.reset == own.reset;
        return readsAlike ? content : -1;
    }
    void take(const PacketRecord& record, DecodingContext& context, int content)
    {
        context.expectedTimestamp = record.timestamp.plus(static_cast<uint64_t>(record.duration));
        const bool late = Timestamp::isBefore(record.timestamp, Timestamp(playout->current.load()));
        decodes.push_back({record.timestamp.value(), record.duration, static_cast<int32_t>(&context - pool),
                           record.reset, record.recovered, content, late});
    }

    const Stream& stream_;
};

// ---- what is reported ----

// Counts the lines at info level and above by kind (the text without its
// numbers), and apart from them the notices, which pass the rate limit.
class LineCounter final : public ReportRecorder {
public:
    void line(int level, std::string_view text) override
    {
        if (level >= QuillLogger::kInfo)
            ++kinds[kindOf(text)];
    }
    void status(std::int32_t, std::string_view) override {}
    void notice(int level, std::int32_t type, std::string_view text) override
    {
        status(type, text);
        line(level, text);
        ++notices[kindOf(text)];
    }

    size_t count(std::string_view prefix) const
    {
        size_t n = 0;
        for (const auto& [kind, times] : kinds)
            if (kind.compare(0, prefix.size(), prefix) == 0)
                n += times;
        return n;
    }
    static std::string kindOf(std::string_view text)
    {
        std::string kind;
        for (const char c : text)
            if (c < '0' || c > '9')
                kind.push_back(c);
        return kind;
    }

    std::map<std::string, size_t> kinds;
    std::map<std::string, size_t> notices;
};

// ---- the forgeries ----

void setBits(Bytes& datagram, int first, int width, uint32_t value)
{
    for (int i = 0; i < width; ++i) {
        const int bit = first + i;
        const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        uint8_t& byte = datagram[static_cast<size_t>(bit / 8)];
        byte = ((value >> (width - 1 - i)) & 1u) != 0 ? static_cast<uint8_t>(byte | mask)
                                                       : static_cast<uint8_t>(byte & ~mask);
    }
}

int32_t randomSign(std::mt19937& random) { return (random() & 1u) != 0 ? 1 : -1; }
constexpr uint32_t kFiveSeconds = 470 * kD; // on the packet grid

// A normal or reset packet's header fields, changed; the packet is built
// again around its own payload and reset data (a changed version or a
// dropped option field gives that version's or that layout's header).
using HeaderEdit = void (*)(nettest::HeaderFields&, std::mt19937&);
// A datagram's bytes, changed where they lie.
using BytesEdit = void (*)(Bytes&, std::mt19937&);

enum class Forger : uint8_t {
    Copies,        // edited copies of the stream's datagrams, at the forger's rate
    RowsBeforeOwn, // rows of random bytes under a block's own header, at most m a block, just before its own
    BigBlocks,     // rows of blocks that never complete: k 160, m 96, 4,080 random bytes, 95 rows a block
    OffGridBlocks, // blocks of the stream's shape starting between its blocks: rows 0, 1, 2 of random bytes
    NormalAhead,   // normal packets with the stream's header on its grid ahead of it, random payloads
    ResetAhead,    // the same, flagged as reset packets
};

// The forged rows' size, from that of the block they go with.
using RowBytes = size_t (*)(size_t own);

struct Row {
    std::string name;
    Kind kind;
    HeaderEdit header = nullptr;
    BytesEdit bytes = nullptr;
    // A copy whose timestamp was moved may play in the place it names
    // (kept: stream protection is the answer); its content is not judged,
    // nor the player resets it brings or stands in for.
    bool movesTimestamp = false;
    // Which of the stream's datagrams the forger copies: those within
    // [from, to] packets of the one being sent.
    int from = -kNear;
    int to = kNear;
    Forger forger = Forger::Copies;
    RowBytes rowBytes = nullptr; // the size of the rows before a block's own (none: the block's own)
    // The erasure decodes the forged datagrams cost are bounded (see
    // decodeAllowance).
    bool decodesBounded = false;
    // Forged datagrams a second of stream time, a run each.
    std::vector<int> rates = {10, 100, 1000};
    // The stream's datagrams each sent up to this much late (uniformly).
    int jitterMs = 0;
    // The forger starts this long into the stream (0: with it).
    int forgesAfterMs = 0;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

Bytes forge(const Row& row, const Stream& stream, const StreamDatagram& source, std::mt19937& random)
{
    if (row.header != nullptr) {
        const StreamPacket& packet = stream.packets[static_cast<size_t>(source.packet)];
        nettest::HeaderFields fields = packet.fields;
        row.header(fields, random);
        return nettest::buildPacket(fields, packet.payload, packet.reset);
    }
    Bytes bytes = source.bytes;
    row.bytes(bytes, random);
    return bytes;
}

// Bit positions in a recovery packet: version 0-7, flag 8, timestamp 9-40,
// duration 41-56, row 57-64, k 65-72, m 73-80, spare 81-87; the row after.
uint32_t recoveryField(const Bytes& datagram, int first, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        const int bit = first + i;
        value = (value << 1) | ((datagram[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1u);
    }
    return value;
}

void moveRecoveryTimestamp(Bytes& d, uint32_t by) { setBits(d, 9, 32, recoveryField(d, 9, 32) + by); }

constexpr size_t kRecoveryHeaderBytes = 11;

// Where a reset packet's reset data starts: after the stream's 15-byte header
// (version 3 with the GPS stamps and a gain).
constexpr size_t kResetDataAt = 15;

std::vector<Row> packetRows(Kind kind)
{
    const std::string prefix = kind == Kind::Reset ? "Reset_" : "Normal_";
    std::vector<Row> rows = {
        {"TimestampOnGridNear", kind, [](nettest::HeaderFields& f, std::mt19937& r) {
             f.timestamp += static_cast<uint32_t>(randomSign(r)) * kD;
         }, nullptr, true},
        {"TimestampOnGridFar", kind, [](nettest::HeaderFields& f, std::mt19937& r) {
             f.timestamp += static_cast<uint32_t>(randomSign(r)) * kFiveSeconds;
         }, nullptr, true},
        {"TimestampOffGridNear", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.timestamp += 1; }, nullptr,
         true},
        {"TimestampOffGridFar", kind, [](nettest::HeaderFields& f, std::mt19937& r) {
             f.timestamp += static_cast<uint32_t>(randomSign(r)) * kFiveSeconds + 1;
         }, nullptr, true},
        {"TimestampOutsideTheWindow", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.timestamp += 900'000'000; },
         nullptr, true},
        {"Duration2041", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.duration = 2041; }},
        {"Duration1", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.duration = 1; }},
        // Another duration for every copy: many different copies of one
        // timestamp, before and after the stream's own packet.
        {"DurationAny", kind, [](nettest::HeaderFields& f, std::mt19937& r) {
             f.duration = static_cast<uint16_t>(kD + 1 + r() % (65535 - kD));
         }},
        {kind == Kind::Reset ? "ResetFlagOff" : "ResetFlagOn", kind,
         [](nettest::HeaderFields& f, std::mt19937&) { f.reset = !f.reset; }},
        {"Version2", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.version = 2; }},
        {"Version0", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.version = 0; }},
        {"RecoveryFlagOn", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.recovery = true; }},
        {"TwoHalvesOn", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.twoHalves = true; }},
        {"NoQuadOn", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.noQuad = true; }},
        {"PilotOff", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.pilotOn = false; }},
        {"Padding1", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.paddingSize = 1; }},
        {"Padding3", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.paddingSize = 3; }},
        {"ExtrasOff", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.hasExtras = false; }},
        {"Extra17Near", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.extra17 += 1; }},
        {"Extra17Far", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.extra17 = 0x1FFFF; }},
        {"Extra20Near", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.extra20 ^= 1; }},
        {"Extra20Far", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.extra20 ^= 0x80000; }},
        {"GainOff", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.hasGain = false; }},
        {"GainNear", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.gainCode += 1; }},
        {"GainFar", kind, [](nettest::HeaderFields& f, std::mt19937&) { f.gainCode = 0; }},
    };
    if (kind == Kind::Reset) {
        // The flags of the reset block's byte 4, flipped where they lie: the
        // block's form and the options after it are read otherwise.
        rows.push_back({"CompactFormOn", kind, nullptr,
                        [](Bytes& d, std::mt19937&) { d[kResetDataAt + 4] ^= 0x40; }});
        rows.push_back({"StepFloorOptionOn", kind, nullptr,
                        [](Bytes& d, std::mt19937&) { d[kResetDataAt + 4] ^= 0x20; }});
        rows.push_back({"AttachedDataOn", kind, nullptr,
                        [](Bytes& d, std::mt19937&) { d[kResetDataAt + 4] ^= 0x10; }});
    }
    // The coming packet itself, byte for byte, 1-40 packets (up to 0.43 s)
    // before it: a network that repeats it early, or a forger that holds
    // the stream's own bytes.
    Row early{"ExactCopyAhead", kind, nullptr, [](Bytes&, std::mt19937&) {}};
    early.from = 1;
    early.to = 40;
    rows.push_back(early);
    for (Row& row : rows)
        row.name = prefix + row.name;
    return rows;
}

std::vector<Row> recoveryRows()
{
    constexpr uint32_t kBlock = kK * kD;
    std::vector<Row> rows = {
        {"TimestampOnGridNear", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937& r) {
             moveRecoveryTimestamp(d, static_cast<uint32_t>(randomSign(r)) * kBlock);
         }},
        {"TimestampOnGridFar", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937& r) {
             moveRecoveryTimestamp(d, static_cast<uint32_t>(randomSign(r)) * 59 * kBlock);
         }},
        {"TimestampOffGridNear", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { moveRecoveryTimestamp(d, 1); }},
        {"TimestampOffGridFar", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937& r) {
             moveRecoveryTimestamp(d, static_cast<uint32_t>(randomSign(r)) * 59 * kBlock + kD / 2);
         }},
        {"Duration2041", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 41, 16, 2041); }},
        {"Duration1", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 41, 16, 1); }},
        {"DurationAny", Kind::Recovery, nullptr,
         [](Bytes& d, std::mt19937& r) { setBits(d, 41, 16, kD + 1 + r() % (65535 - kD)); }},
        {"RowNear", Kind::Recovery, nullptr,
         [](Bytes& d, std::mt19937&) { setBits(d, 57, 8, (recoveryField(d, 57, 8) + 1) % kM); }},
        {"RowFar", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 57, 8, 200); }},
        {"K9", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 65, 8, kK + 1); }},
        {"K200", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 65, 8, 200); }},
        {"M4", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 73, 8, kM + 1); }},
        {"M200", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 73, 8, 200); }},
        {"Version2", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { d[0] = 2; }},
        {"Version255", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { d[0] = 255; }},
        {"RowBytesShorter", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { d.resize(d.size() - 8); }},
        {"RowBytesToTheDatagramLimit", Kind::Recovery, nullptr,
         [](Bytes& d, std::mt19937&) { d.resize(TRP::kMaxDatagramSize); }},
        {"SpareBitsNear", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 81, 7, 1); }},
        {"SpareBitsFar", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { setBits(d, 81, 7, 0x7F); }},
        {"RecoveryFlagOff", Kind::Recovery, nullptr, [](Bytes& d, std::mt19937&) { d[1] &= 0x7F; }},
    };
    for (Row& row : rows)
        row.name = "Recovery_" + row.name;
    return rows;
}

template <uint32_t K, uint32_t M>
void setCounts(Bytes& d, std::mt19937&)
{
    setBits(d, 65, 8, K);
    setBits(d, 73, 8, M);
}

// Rows whose forged datagrams open blocks (or fill the stream's own) that
// recovery might work on: each is also held to a bound on the erasure
// decodes it costs.
std::vector<Row> workRows()
{
    std::vector<Row> rows;
    // Copies of the recovery packets of the blocks 1-5 ahead of the stream
    // with a small k: a shape that, taken, would rebuild the block's first
    // packets from rows made for all eight.
    auto ahead = [](const char* name, BytesEdit edit) {
        Row row{std::string("Recovery_") + name + "_Ahead", Kind::Recovery, nullptr, edit};
        row.from = kK;
        row.to = 5 * kK + kK - 1;
        row.decodesBounded = true;
        return row;
    };
    rows.push_back(ahead("K1M3", setCounts<1, 3>));
    rows.push_back(ahead("K1M1", setCounts<1, 1>));
    rows.push_back(ahead("K2M3", setCounts<2, 3>));
    rows.push_back(ahead("K4M3", setCounts<4, 3>));
    rows.push_back(ahead("K4M2", setCounts<4, 2>));
    Row timed{"Recovery_RandomRowsBeforeTheBlocksOwn", Kind::Recovery, nullptr, nullptr};
    timed.forger = Forger::RowsBeforeOwn;
    timed.decodesBounded = true;
    rows.push_back(timed);
    // The same timing with rows of another size than the block's own: a
    // block of the stream's start and shape but not its row size.
    auto otherSize = [](const char* name, RowBytes size) {
        Row row{std::string("Recovery_RandomRowsBeforeTheBlocksOwn_RowBytes") + name, Kind::Recovery, nullptr,
                nullptr};
        row.forger = Forger::RowsBeforeOwn;
        row.rowBytes = size;
        row.decodesBounded = true;
        return row;
    };
    rows.push_back(otherSize("Minus8", [](size_t own) { return own - 8; }));
    rows.push_back(otherSize("Plus8", [](size_t own) { return own + 8; }));
    rows.push_back(otherSize("Half", [](size_t own) { return own / 16 * 8; }));
    rows.push_back(otherSize("ToTheDatagramLimit", [](size_t) -> size_t {
        return (TRP::kMaxDatagramSize - kRecoveryHeaderBytes) / 8 * 8;
    }));
    // Blocks of the stream's k, m, duration and row size on its packet grid
    // but 1-7 packets after one of its block starts (each overlaps two of
    // its blocks), 1-20 blocks ahead of it: the stream's normal packets fill
    // most of their rows, so a loss there has a block of forged rows to try.
    Row offGrid{"Recovery_OwnShapeOffTheBlockGrid_Ahead", Kind::Recovery, nullptr, nullptr};
    offGrid.forger = Forger::OffGridBlocks;
    offGrid.from = kK;
    offGrid.to = 20 * kK + kK - 1;
    offGrid.decodesBounded = true;
    rows.push_back(offGrid);
    Row big{"Recovery_BigBlocksThatNeverComplete", Kind::Recovery, nullptr, nullptr};
    big.forger = Forger::BigBlocks;
    big.decodesBounded = true;
    rows.push_back(big);
    return rows;
}

// Normal packets with the stream's header and duration for places on its
// packet grid ahead of it, random payloads of its packets' lengths, beside
// the stream under 0-30 ms of jitter (0.25-0.65 s ahead under 0-100 ms too,
// and 0.25-0.65, 0.3 or 0.6 s ahead under 0-250 ms from 2 s in, where the
// stream's own copy of a place may come after its block's recovery packets
// and after the next block's first packets): a copy ahead may fill only a
// place that nothing else fills. 2 and 10 s ahead they would crowd the
// stream's own waiting packets out of the retry buffer. The far ones start
// beside a stream that plays: where forged packets far ahead come before
// the stream's first ones, the start is taken from them and the stream has
// to take over (a clear stream's limit at its start; stream protection is
// the answer).
std::vector<Row> aheadRows()
{
    auto ahead = [](const char* name, double fromSeconds, double toSeconds, std::vector<int> rates,
                    int forgesAfterMs = 0, int jitterMs = 30) {
        Row row{std::string("Normal_ForgedPayload_") + name, Kind::Normal, nullptr, nullptr};
        row.forger = Forger::NormalAhead;
        row.from = static_cast<int>(fromSeconds * kSecond / kPacketNs);
        row.to = static_cast<int>(toSeconds * kSecond / kPacketNs);
        row.rates = std::move(rates);
        row.jitterMs = jitterMs;
        row.forgesAfterMs = forgesAfterMs;
        return row;
    };
    return {ahead("250To650msAhead", 0.25, 0.65, {10, 100, 1000}),
            ahead("250To650msAhead_Jitter100ms", 0.25, 0.65, {10, 100, 1000}, 0, 100),
            ahead("250To650msAhead_Jitter250ms", 0.25, 0.65, {10, 100, 1000}, 2000, 250),
            ahead("300msAhead_Jitter250ms", 0.3, 0.3, {10, 100, 1000}, 2000, 250),
            ahead("600msAhead_Jitter250ms", 0.6, 0.6, {10, 100, 1000}, 2000, 250),
            ahead("2sAhead", 2.0, 2.0, {1000}, 1000),
            ahead("10sAhead", 10.0, 10.0, {1000}, 1000)};
}

// Reset packets with the stream's header on its grid for the places it
// lost next 0.3, 0.6 and 1 s ahead of it, random payloads, from 2 s in,
// under 0, 30 and 100 ms of jitter: held as the start of a possible new
// stream, each turns out to lie on the stream's line, and there it is the
// last resort as any copy that came ahead: recovery's rebuild goes first.
std::vector<Row> resetAheadRows()
{
    std::vector<Row> rows;
    for (const int aheadMs : {300, 600, 1000})
        for (const int jitterMs : {0, 30, 100}) {
            Row row{"Reset_ForgedPayload_" + std::to_string(aheadMs) + "msAhead_Jitter" + std::to_string(jitterMs)
                        + "ms",
                    Kind::Reset, nullptr, nullptr};
            row.forger = Forger::ResetAhead;
            row.from = row.to = static_cast<int>(int64_t{aheadMs} * 1'000'000 / kPacketNs);
            row.rates = {1, 10, 10};
            row.jitterMs = jitterMs;
            row.forgesAfterMs = 2000;
            rows.push_back(row);
        }
    return rows;
}

std::vector<Row> allRows()
{
    std::vector<Row> rows;
    for (std::vector<Row> part :
         {packetRows(Kind::Normal), packetRows(Kind::Reset), recoveryRows(), workRows(), aheadRows(), resetAheadRows()})
        rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

// ---- one run ----

// What forged recovery packets may cost above the stream alone: a few
// erasure decodes for each block they name over its whole life (its own
// header included: a try with a forged row, one with its own), and no more
// than a budget a second of stream however many blocks they name.
constexpr uint64_t kDecodesPerForgedBlock = 4;
constexpr uint64_t kForgedDecodesPerSecond = 50;
constexpr uint64_t kStreamSeconds = (kPackets * kPacketNs + kSecond - 1) / kSecond;

uint64_t decodeAllowance(size_t forgedBlocks)
{
    return std::min<uint64_t>(kDecodesPerForgedBlock * forgedBlocks, kForgedDecodesPerSecond * kStreamSeconds);
}

struct Options {
    const Row* row = nullptr;  // the forger's row, or none
    int perSecond = 0;         // forged datagrams a second of stream time
    int firstSent = 0;         // packets before it are not sent (a receiver that joins)
    int resetForgeries = 0;    // forged reset packets sent after each of the stream's own
    bool reorderAndDuplicate = false;
    int64_t jitterNs = 0;      // each datagram of the stream sent up to this much late (uniform), so they reorder
    uint32_t seed = 1;
    // The run stops once recovery ran more erasure decodes than this (0: no
    // limit): past any allowance, a forger that makes recovery search would
    // keep it searching for minutes.
    uint64_t decodeCeiling = 0;
};

struct Outcome {
    std::vector<std::string> faults;
    std::string summary;
    uint64_t decodes = 0;     // erasure decodes recovery ran
    size_t forgedBlocks = 0;  // blocks (start, k, m) the forged recovery packets named
};

class StreamRun {
public:
    explicit StreamRun(const Options& options) : options_(options), stream_(theStream()), decoder_(stream_)
    {
        platform::installSteadyClock(&clock_);
        status_ = std::make_shared<nettest::SpyStatus>(&config_);
        config_.setStatus(status_);
        ReceiverOptions receiverOptions;
        receiverOptions.intake.watchdogThread = false;
        receiverOptions.ringSlots = 4;
        // Every pool a forger can fill at its production size but the
        // decoding contexts, which only a line that decodes takes.
        receiverOptions.contexts = 64;
        receiver_ = std::make_unique<QuillmuxReceiver>(config_, decoder_, playout_, PacketReporter(lines_),
                                                       receiverOptions);
        decoder_.pool = &receiver_->context(0);
        decoder_.playout = &playout_;
        receiver_->startIntake();
    }
    ~StreamRun()
    {
        receiver_.reset();
        config_.setStatus(nullptr);
        platform::installSteadyClock(nullptr);
    }

    Outcome play();

private:
    void send(const Bytes& datagram, int64_t atNs);
    // The process thread's idle ticks while no datagram comes, up to `untilNs`.
    void tickUntil(int64_t untilNs);
    // Sends at once, or with jitter keeps it to be sent in arrival order.
    void emit(const Bytes& datagram, int64_t atNs, bool jittered);
    void followPlayout(int64_t nowNs);
    void samplePools();
    void sendResetForgeries(const StreamDatagram& reset, int64_t atNs);
    void sendForged(const Bytes& datagram, int64_t atNs);
    void sendRowsBeforeOwn(const StreamDatagram& ownFirst, int64_t atNs, int rows);
    void sendBigBlockRow(const StreamDatagram& current, int64_t atNs);
    void sendOffGridRow(const StreamDatagram& current, int64_t atNs);
    void sendNormalAhead(const StreamDatagram& current, int64_t atNs);
    const StreamDatagram* pickSource(const StreamDatagram& current);
    Outcome judge() const;

    Options options_;
    const Stream& stream_;
    platform::ManualSteadyClock clock_{kClockStart};
    QuillmuxInstanceConfig config_;
    std::shared_ptr<nettest::SpyStatus> status_;
    LineCounter lines_;
    nettest::FakePlayout playout_;
    StreamCheckingDecoder decoder_;
    std::unique_ptr<QuillmuxReceiver> receiver_;
    std::mt19937 random_{1};
    std::mt19937 jitterRandom_{1};
    struct Delayed {
        int64_t atNs;
        Bytes bytes;
    };
    std::vector<Delayed> delayed_; // with jitter: what the network delivers, in sending order

    std::vector<bool> lost_ = std::vector<bool>(kPackets, false); // normal packets lost on the way
    size_t lostDatagrams_ = 0;
    size_t forged_ = 0;
    std::set<std::array<uint32_t, 3>> forgedBlocks_;
    bool stopped_ = false; // past the decode ceiling
    int64_t tickedNs_ = 0;  // the last idle tick (or datagram)
    uint32_t bigBlockStart_ = 0;
    int bigBlockRows_ = 0;
    Bytes offGridBlock_; // a datagram of the off-grid block being sent: its header and size
    int offGridRows_ = 0;
    size_t movesAfterDecoding_ = 0;
    struct Peaks {
        size_t contexts = 0, retry = 0, blocks = 0, rows = 0, pending = 0, registered = 0;
    } peaks_;
};

void StreamRun::emit(const Bytes& datagram, int64_t atNs, bool jittered)
{
    if (options_.jitterNs <= 0) {
        send(datagram, atNs);
        return;
    }
    const int64_t late = jittered ? static_cast<int64_t>(jitterRandom_() % static_cast<uint64_t>(options_.jitterNs + 1)) : 0;
    delayed_.push_back({atNs + late, datagram});
}

void StreamRun::tickUntil(int64_t untilNs)
{
    constexpr auto kTickNs = static_cast<int64_t>(Networking::DatagramHandler::kIdleTickSeconds * 1e9);
    if (tickedNs_ == 0)
        tickedNs_ = untilNs;
    for (; tickedNs_ + kTickNs < untilNs; tickedNs_ += kTickNs) {
        clock_.set(tickedNs_ + kTickNs);
        followPlayout(tickedNs_ + kTickNs);
        receiver_->idle(tickedNs_ + kTickNs);
    }
    tickedNs_ = std::max(tickedNs_, untilNs);
}

void StreamRun::send(const Bytes& datagram, int64_t atNs)
{
    tickUntil(atNs);
    clock_.set(atNs);
    followPlayout(atNs);
    const bool decoding = !decoder_.decodes.empty();
    const size_t moves = playout_.moves.size();
    receiver_->handlePacket(datagram.data(), static_cast<uint32_t>(datagram.size()), atNs, kPort);
    if (decoding && playout_.moves.size() != moves)
        ++movesAfterDecoding_;
    samplePools();
    stopped_ = stopped_
        || (options_.decodeCeiling > 0 && receiver_->redundancyDecoder().decodesRun() > options_.decodeCeiling);
}

// The playout side as the receiver worker runs it: once the stream plays,
// its position follows the stream's packets one decoder delay after they
// came, packet by packet.
void StreamRun::followPlayout(int64_t nowNs)
{
    playout_.buffered = !decoder_.decodes.empty();
    if (decoder_.decodes.empty())
        return;
    const auto delayNs = static_cast<int64_t>(static_cast<double>(config_.qmuxDecoderDelay.load()) * 1e9);
    const int64_t played = nowNs - kClockStart - delayNs;
    if (played < 0)
        return;
    const uint64_t schedule = timestampOf(static_cast<int>(played / kPacketNs));
    if (Timestamp::isBefore(Timestamp(playout_.current.load()), Timestamp(schedule)))
        playout_.current = schedule;
    receiver_->setPlayoutPosition(Timestamp(playout_.current.load()));
}

void StreamRun::samplePools()
{
    const recovery::RedundancyDecoder& recovery = receiver_->redundancyDecoder();
    peaks_.contexts = std::max(peaks_.contexts, receiver_->contextsInUse());
    peaks_.retry = std::max(peaks_.retry, receiver_->queuedPackets());
    peaks_.blocks = std::max(peaks_.blocks, recovery.activeBlockCount());
    peaks_.rows = std::max(peaks_.rows, recovery.usedRowSlotCount());
    peaks_.pending = std::max(peaks_.pending, recovery.pendingCount());
    peaks_.registered = std::max(peaks_.registered, receiver_->accounting().registeredCount());
}

// Right after one of the stream's reset packets: copies of it whose
// duration field says 2039, 2041, 2043 or 2045, then reset headers over
// junk at timestamps near it.
void StreamRun::sendResetForgeries(const StreamDatagram& reset, int64_t atNs)
{
    const StreamPacket& packet = stream_.packets[static_cast<size_t>(reset.packet)];
    for (int n = 0; n < options_.resetForgeries; ++n) {
        nettest::HeaderFields fields = packet.fields;
        Bytes junk;
        if (n < 4) {
            fields.duration = static_cast<uint16_t>(2039 + 2 * n);
            junk = nettest::buildPacket(fields, packet.payload, packet.reset);
        } else {
            fields.timestamp += static_cast<uint32_t>(static_cast<int32_t>(random_() % 9) - 4) * kD
                + static_cast<uint32_t>(random_() % 3);
            nettest::ResetFields block;
            for (uint8_t& b : block.block)
                b = static_cast<uint8_t>(random_());
            Bytes payload(200 + random_() % 300);
            for (uint8_t& b : payload)
                b = static_cast<uint8_t>(random_());
            junk = nettest::buildPacket(fields, payload, block);
        }
        emit(junk, atNs + (n + 1) * 1000, false);
        ++forged_;
    }
}

void StreamRun::sendForged(const Bytes& datagram, int64_t atNs)
{
    if (options_.row != nullptr && options_.row->kind == Kind::Recovery && datagram.size() >= 11)
        forgedBlocks_.insert(
            {recoveryField(datagram, 9, 32), recoveryField(datagram, 65, 8), recoveryField(datagram, 73, 8)});
    emit(datagram, atNs, false);
    ++forged_;
}

// Rows of random bytes under the header of the block whose recovery
// packets come next: its start, duration, k, m and row size.
void StreamRun::sendRowsBeforeOwn(const StreamDatagram& ownFirst, int64_t atNs, int rows)
{
    const size_t own = ownFirst.bytes.size() - kRecoveryHeaderBytes;
    const size_t rowBytes = options_.row->rowBytes != nullptr ? options_.row->rowBytes(own) : own;
    for (int n = 0; n < rows; ++n) {
        Bytes datagram(ownFirst.bytes.begin(), ownFirst.bytes.begin() + kRecoveryHeaderBytes);
        setBits(datagram, 57, 8, random_() % kM);
        for (size_t i = 0; i < rowBytes; ++i)
            datagram.push_back(static_cast<uint8_t>(random_()));
        sendForged(datagram, atNs);
    }
}

// One of the stream's datagrams of the row's kind within [from, to] packets
// of the one being sent, or none.
const StreamDatagram* StreamRun::pickSource(const StreamDatagram& current)
{
    const std::vector<int>& sources = stream_.ofKind[static_cast<size_t>(options_.row->kind)];
    const auto before = [&](int d, int packet) { return stream_.datagrams[static_cast<size_t>(d)].packet < packet; };
    const auto from = std::lower_bound(sources.begin(), sources.end(), current.packet + options_.row->from, before);
    const auto to = std::lower_bound(sources.begin(), sources.end(), current.packet + options_.row->to + 1, before);
    if (from == to)
        return nullptr;
    const auto pick = static_cast<std::ptrdiff_t>(random_() % static_cast<uint32_t>(to - from));
    return &stream_.datagrams[static_cast<size_t>(*(from + pick))];
}

// Rows 0, 1 and 2 of random bytes, one a forgery, of a block with the
// header of one of the stream's recovery packets ahead (the row's from/to)
// whose start is moved on by 1-7 packets; then the next block.
void StreamRun::sendOffGridRow(const StreamDatagram& current, int64_t atNs)
{
    if (offGridRows_ == 0) {
        const StreamDatagram* source = pickSource(current);
        if (source == nullptr)
            return;
        offGridBlock_ = source->bytes;
        moveRecoveryTimestamp(offGridBlock_, (1 + random_() % (kK - 1)) * kD);
    }
    Bytes datagram(offGridBlock_.begin(), offGridBlock_.begin() + kRecoveryHeaderBytes);
    setBits(datagram, 57, 8, static_cast<uint32_t>(offGridRows_));
    for (size_t i = kRecoveryHeaderBytes; i < offGridBlock_.size(); ++i)
        datagram.push_back(static_cast<uint8_t>(random_()));
    offGridRows_ = (offGridRows_ + 1) % kM;
    sendForged(datagram, atNs);
}

// A normal packet for a place [from, to] packets after the one being sent
// (past the stream's end too), the stream's header fields there, a payload
// of random bytes as long as one of the stream's.
void StreamRun::sendNormalAhead(const StreamDatagram& current, int64_t atNs)
{
    const Row& row = *options_.row;
    const auto spread = static_cast<uint32_t>(row.to - row.from + 1);
    int place = current.packet + row.from + static_cast<int>(random_() % spread);
    // Forged reset packets meet the places the stream lost: where the
    // stream's line waits for a rebuild.
    if (row.forger == Forger::ResetAhead)
        while (place < kPackets && !lost_[static_cast<size_t>(place)])
            ++place;
    nettest::HeaderFields fields = streamFields(place);
    fields.reset = row.forger == Forger::ResetAhead;
    Bytes payload(stream_.packets[static_cast<size_t>(place % kPackets)].payload.size());
    for (uint8_t& b : payload)
        b = static_cast<uint8_t>(random_());
    sendForged(nettest::buildPacket(fields, payload), atNs);
}

// A row of a block of k 160, m 96 and 4,080-byte rows that starts on the
// stream's grid with its duration, over packets not yet sent; a block gets
// 95 rows (fewer than m), then the forger opens the next.
void StreamRun::sendBigBlockRow(const StreamDatagram& current, int64_t atNs)
{
    constexpr int kBigK = 160, kBigM = 96;
    constexpr size_t kBigRowBytes = 4080;
    if (bigBlockRows_ == 0 || bigBlockRows_ == kBigM - 1) {
        bigBlockStart_ = timestampOf(current.packet + 1);
        bigBlockRows_ = 0;
    }
    Bytes datagram =
        nettest::buildRecoveryHeader(3, bigBlockStart_, kD, static_cast<uint8_t>(bigBlockRows_), kBigK, kBigM);
    for (size_t i = 0; i < kBigRowBytes; ++i)
        datagram.push_back(static_cast<uint8_t>(random_()));
    ++bigBlockRows_;
    sendForged(datagram, atNs);
}

Outcome StreamRun::play()
{
    random_.seed(options_.seed);
    jitterRandom_.seed(options_.seed * 104'729u + 17u);
    std::mt19937 lossRandom(options_.seed * 7919u + 3u);
    std::vector<StreamDatagram> order;
    for (const StreamDatagram& d : stream_.datagrams)
        if (d.packet >= options_.firstSent)
            order.push_back(d);
    if (options_.reorderAndDuplicate) {
        // A network that swaps neighbours and repeats datagrams now and then.
        for (size_t d = 0; d + 1 < order.size(); ++d)
            if (random_() % 40 == 0)
                std::swap(order[d], order[d + 1]);
        for (size_t d = order.size(); d-- > 1;)
            if (random_() % 40 == 0)
                order.insert(order.begin() + static_cast<std::ptrdiff_t>(d), order[d]);
    }

    const int64_t forgeryIntervalNs = options_.perSecond > 0 ? kSecond / options_.perSecond : 0;
    const int64_t forgesAfterNs = options_.row != nullptr ? int64_t{options_.row->forgesAfterMs} * 1'000'000 : 0;
    int64_t nextForgeryNs = kClockStart + options_.firstSent * kPacketNs + forgesAfterNs + forgeryIntervalNs / 2;
    int lostInBlock = 0;
    int block = -1;
    int rowsOwed = 0;              // the timed forger's, since the last block's recovery packets
    int recoveryOfBlock = -1;      // the block whose recovery packets came last
    const Forger forger = options_.row != nullptr ? options_.row->forger : Forger::Copies;
    for (const StreamDatagram& datagram : order) {
        if (stopped_)
            break;
        const int64_t atNs = kClockStart + datagram.packet * kPacketNs;
        // The forger's datagrams due before this one, each copied from one of
        // the stream's datagrams of the row's kind within [from, to] packets
        // of it (or made up, or owed till the block's recovery packets come).
        while (options_.row != nullptr && forgeryIntervalNs > 0 && nextForgeryNs < atNs) {
            if (forger == Forger::RowsBeforeOwn) {
                ++rowsOwed;
            } else if (forger == Forger::BigBlocks) {
                sendBigBlockRow(datagram, nextForgeryNs);
            } else if (forger == Forger::OffGridBlocks) {
                sendOffGridRow(datagram, nextForgeryNs);
            } else if (forger == Forger::NormalAhead || forger == Forger::ResetAhead) {
                sendNormalAhead(datagram, nextForgeryNs);
            } else if (const StreamDatagram* source = pickSource(datagram)) {
                sendForged(forge(*options_.row, stream_, *source, random_), nextForgeryNs);
            }
            nextForgeryNs += forgeryIntervalNs;
        }
        if (forger == Forger::RowsBeforeOwn && datagram.kind == Kind::Recovery && datagram.packet != recoveryOfBlock) {
            recoveryOfBlock = datagram.packet;
            sendRowsBeforeOwn(datagram, atNs, std::min(rowsOwed, kM));
            rowsOwed = 0;
        }
        // 2 % of the stream's datagrams are lost, never more in a block than
        // its recovery repairs, never the first one sent.
        if (datagram.packet / kK != block) {
            block = datagram.packet / kK;
            lostInBlock = 0;
        }
        const bool first = datagram.packet == options_.firstSent && datagram.kind != Kind::Recovery;
        if (!first && lossRandom() % 50 == 0 && lostInBlock < kM) {
            ++lostInBlock;
            ++lostDatagrams_;
            if (datagram.kind != Kind::Recovery)
                lost_[static_cast<size_t>(datagram.packet)] = true;
            continue;
        }
        emit(datagram.bytes, atNs, true);
        if (datagram.kind == Kind::Reset && options_.resetForgeries > 0)
            sendResetForgeries(datagram, atNs);
    }
    // The network delivers what was sent late in the order it comes (ties
    // in sending order).
    std::stable_sort(delayed_.begin(), delayed_.end(),
                     [](const Delayed& a, const Delayed& b) { return a.atNs < b.atNs; });
    for (const Delayed& d : delayed_)
        send(d.bytes, d.atNs);
    // Till every place has played.
    if (!stopped_)
        tickUntil(clock_.nowNs() + static_cast<int64_t>(config_.qmuxDecoderDelay.load() * 1e9) + kSecond / 2);
    return judge();
}

Outcome StreamRun::judge() const
{
    Outcome outcome;
    auto fault = [&](const std::string& text) { outcome.faults.push_back(text); };
    outcome.decodes = receiver_->redundancyDecoder().decodesRun();
    outcome.forgedBlocks = forgedBlocks_.size();
    if (stopped_) {
        fault("stopped after " + std::to_string(forged_) + " forged datagrams: " + std::to_string(outcome.decodes) +
              " erasure decodes, past the ceiling of " + std::to_string(options_.decodeCeiling));
        return outcome;
    }

    // The stream plays from its first reset packet that was sent.
    int first = options_.firstSent;
    while (first < kPackets && !stream_.packets[static_cast<size_t>(first)].fields.reset)
        ++first;
    int resetsExpected = 0;
    int lostNormal = 0;
    for (int i = first; i < kPackets; ++i) {
        resetsExpected += stream_.packets[static_cast<size_t>(i)].fields.reset ? 1 : 0;
        lostNormal += lost_[static_cast<size_t>(i)] ? 1 : 0;
    }

    // Every packet of the stream decoded once, in its time, on the stream's
    // line, with its own content. (A reset packet may start its line while
    // the packets before it still wait for a rebuilt one: lines decode in
    // order, not the stream as a whole.)
    std::vector<const Decode*> at(kPackets, nullptr);
    size_t offLine = 0, twice = 0, late = 0, foreignContent = 0, rebuilt = 0;
    std::string firstOffLine, firstTwice, firstLate, firstForeign;
    const bool contentJudged = options_.row == nullptr || !options_.row->movesTimestamp;
    for (const Decode& d : decoder_.decodes) {
        if (pastTheStream(d.timestamp))
            continue;
        const uint32_t offset = static_cast<uint32_t>(d.timestamp) - timestampOf(first);
        const int packet = first + static_cast<int>(offset / kD);
        if (offset % kD != 0 || packet >= kPackets || d.duration != kD) {
            if (offLine++ == 0) {
                std::ostringstream text;
                text << (d.reset ? "reset packet" : "packet") << " at " << d.timestamp << " (duration " << d.duration
                     << ", content " << d.content << ")";
                firstOffLine = text.str();
            }
            continue;
        }
        if (at[static_cast<size_t>(packet)] != nullptr) {
            // A moved copy that took a place (a moved reset packet starts a
            // line there) is followed there by the stream's own packet, on
            // the stream's line: that place plays twice, once with the copy.
            const bool ownAfterACopy = !contentJudged && d.content == packet
                && at[static_cast<size_t>(packet)]->content != packet;
            if (!ownAfterACopy && twice++ == 0)
                firstTwice = "packet " + std::to_string(packet);
            continue;
        }
        at[static_cast<size_t>(packet)] = &d;
        if (d.late && late++ == 0)
            firstLate = "packet " + std::to_string(packet);
        if (d.content != packet && contentJudged && foreignContent++ == 0)
            firstForeign = "packet " + std::to_string(packet) + " played packet " + std::to_string(d.content) + "'s content";
        rebuilt += d.recovered ? 1 : 0;
    }
    size_t missing = 0, missingLost = 0;
    std::string firstMissing;
    for (int i = first; i < kPackets; ++i) {
        if (at[static_cast<size_t>(i)] != nullptr)
            continue;
        missingLost += lost_[static_cast<size_t>(i)] ? 1 : 0;
        if (missing++ == 0)
            firstMissing = "packet " + std::to_string(i) + (lost_[static_cast<size_t>(i)] ? " (lost)" : "");
    }
    if (missing > 0)
        fault(std::to_string(missing) + " of the stream's " + std::to_string(kPackets - first) + " packets from " +
              std::to_string(first) + " never decoded (" + std::to_string(missingLost) +
              " of them lost and not rebuilt), first: " + firstMissing);
    if (offLine > 0)
        fault(std::to_string(offLine) + " decodes off the stream's line, first: " + firstOffLine);
    if (twice > 0)
        fault(std::to_string(twice) + " places decoded twice, first: " + firstTwice);
    if (late > 0)
        fault(std::to_string(late) + " packets decoded after the playout had passed them, first: " + firstLate);
    if (foreignContent > 0)
        fault(std::to_string(foreignContent) + " places played another packet's content, first: " + firstForeign);
    // Every loss is one recovery repairs: no place is left for a payload
    // the stream never sent.
    if (decoder_.forgedPayloads > 0)
        fault(std::to_string(decoder_.forgedPayloads) + " payloads the stream never sent decoded, first at " +
              std::to_string(decoder_.firstForgedPayload));

    // No move but the start, no player reset but the stream's own. (Its
    // first datagrams may have overtaken its first reset packet: before
    // anything decoded, the start may go back, within the decoder delay.)
    const std::vector<uint64_t>& moves = playout_.moves;
    const auto reach = static_cast<uint32_t>(config_.qmuxDecoderDelay.load() * kRate);
    size_t strayMoves = moves.empty() ? 1 : movesAfterDecoding_;
    for (size_t i = 1; i < moves.size(); ++i) {
        const bool back = Timestamp::isBefore(Timestamp(moves[i]), Timestamp(moves[i - 1]))
            && static_cast<uint32_t>(moves[0] - moves[i]) <= reach;
        strayMoves += back ? 0 : 1;
    }
    if (strayMoves > 0)
        fault(std::to_string(moves.size()) + " moves of the stream position (1 expected: the start, and maybe the "
              "start again further back before anything decoded)");
    // (A moved copy that plays is a player reset where it is a reset
    // packet, and none where it took a reset packet's place.)
    if (contentJudged && playout_.resets.load() != resetsExpected)
        fault(std::to_string(playout_.resets.load()) + " player resets for the stream's " +
              std::to_string(resetsExpected) + " reset packets");

    // Nothing reported per forged packet past the rate limit; no loss in the
    // statistics that the stream did not have.
    size_t notices = 0;
    std::string noticeKinds;
    for (const auto& [kind, times] : lines_.notices) {
        notices += times;
        noticeKinds += " \"" + kind + "\" x" + std::to_string(times);
    }
    if (notices > 3)
        fault(std::to_string(notices) + " notices past the rate limit:" + noticeKinds);
    // The statistics: a loss only where the stream lacked a packet, no
    // overlap (every packet the stream decoded is on its line).
    uint64_t missedSamples = 0;
    for (const std::string& call : status_->calls) {
        uint64_t from = 0, to = 0;
        if (std::sscanf(call.c_str(), "packetsExpected %" SCNu64 " %" SCNu64, &from, &to) == 2)
            missedSamples += static_cast<uint32_t>(to - from);
    }
    uint64_t lackedSamples = 0;
    for (int i = options_.firstSent; i < kPackets; ++i)
        if (lost_[static_cast<size_t>(i)] && (i < first || at[static_cast<size_t>(i)] == nullptr))
            lackedSamples += kD;
    const size_t overlaps = lines_.count("Packet stats: packet ");
    if (missedSamples > lackedSamples || overlaps > 0)
        fault("the packet statistics count " + std::to_string(missedSamples) + " samples missed (the stream lacked " +
              std::to_string(lackedSamples) + ") and " + std::to_string(overlaps) + " overlaps");

    // No pool ran full (the accounting's and the retry buffer's "Packet
    // buffer full" among them).
    for (const char* full : {"Packet buffer full", "No space left to store packets for recovery",
                             "Failed to store normal packet in redundancy decoder", "Failed to obtain a free"}) {
        if (const size_t n = lines_.count(full); n > 0)
            fault(std::to_string(n) + " x \"" + full + "\"");
    }
    // The stream's line, one for a reset packet that came while the line
    // before it waited for a rebuilt packet, and one more at the next reset
    // packet: a line that is not the stream's would take more.
    if (peaks_.contexts > 3)
        fault(std::to_string(peaks_.contexts) + " decoding contexts in use at once");

    std::ostringstream summary;
    summary << forged_ << " forged, " << lostDatagrams_ << " datagrams lost (" << lostNormal << " normal packets), "
            << rebuilt << " decoded rebuilt; peaks: contexts " << peaks_.contexts << ", retry " << peaks_.retry
            << ", blocks " << peaks_.blocks << ", row slots " << peaks_.rows << ", pending " << peaks_.pending
            << ", registered " << peaks_.registered;
    summary << "; " << outcome.decodes << " erasure decodes, " << outcome.forgedBlocks << " forged blocks named";
    outcome.summary = summary.str();
    if (lostNormal == 0)
        fault("the stream lost no normal packet: recovery was not put to work");
    return outcome;
}

std::string describe(const Outcome& outcome)
{
    std::string text = outcome.summary;
    for (const std::string& f : outcome.faults)
        text += "\n    " + f;
    return text;
}

// ---- the table ----

// The erasure decodes the stream alone costs with the losses of `seed`
// (the forger draws from its own generator: the losses stay the same).
uint64_t plainDecodes(uint32_t seed)
{
    static std::map<uint32_t, uint64_t> known;
    if (const auto it = known.find(seed); it != known.end())
        return it->second;
    Options options;
    options.seed = seed;
    return known[seed] = StreamRun(options).play().decodes;
}

class ForgeryTable : public ::testing::TestWithParam<Row> {};

TEST_P(ForgeryTable, TheStreamPlaysWholeOnItsLine)
{
    const Row& row = GetParam();
    uint32_t seed = 1;
    for (const int perSecond : row.rates) {
        Options options;
        options.row = &row;
        options.perSecond = perSecond;
        options.jitterNs = int64_t{row.jitterMs} * 1'000'000;
        options.seed = seed++;
        const uint64_t plain = row.decodesBounded ? plainDecodes(options.seed) : 0;
        if (row.decodesBounded)
            options.decodeCeiling = plain + decodeAllowance(std::numeric_limits<size_t>::max());
        const Outcome outcome = StreamRun(options).play();
        EXPECT_TRUE(outcome.faults.empty()) << row.name << " at " << perSecond << "/s: " << describe(outcome);
        if (row.decodesBounded) {
            EXPECT_LE(outcome.decodes, plain + decodeAllowance(outcome.forgedBlocks))
                << row.name << " at " << perSecond << "/s: " << outcome.decodes << " erasure decodes, the stream alone "
                << plain << ", " << outcome.forgedBlocks << " forged blocks named";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryField, ForgeryTable, ::testing::ValuesIn(allRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The stream alone, healthy in the ways a network leaves it, and from its
// start or joined half a second in, with forged reset packets after each
// of its own (sixteen: junk reset packets too, some at the timestamps of
// its lost packets); or with every datagram up to 50, 150, 250 or 500 ms
// late, so that the stream's first packets and recovery packets may come
// before its first reset packet (within the decoder delay of 1 s, half of
// it at most: it plays whole from that reset packet on).
struct PlainCase {
    const char* name;
    int firstSent;
    int resetForgeries;
    bool reorderAndDuplicate;
    int jitterMs = 0;
    uint32_t seed = 1;
};

std::ostream& operator<<(std::ostream& out, const PlainCase& c) { return out << c.name; }

class ForgeryTablePlain : public ::testing::TestWithParam<PlainCase> {};

TEST_P(ForgeryTablePlain, TheStreamPlaysWholeOnItsLine)
{
    const PlainCase& c = GetParam();
    Options options;
    options.firstSent = c.firstSent;
    options.resetForgeries = c.resetForgeries;
    options.reorderAndDuplicate = c.reorderAndDuplicate;
    options.jitterNs = int64_t{c.jitterMs} * 1'000'000;
    options.seed = c.seed;
    const Outcome outcome = StreamRun(options).play();
    EXPECT_TRUE(outcome.faults.empty()) << c.name << ": " << describe(outcome);
}

constexpr int kHalfSecond = static_cast<int>((kSecond / 2 + kPacketNs - 1) / kPacketNs);

INSTANTIATE_TEST_SUITE_P(
    Stream, ForgeryTablePlain,
    ::testing::Values(PlainCase{"Alone", 0, 0, false}, PlainCase{"ReorderedAndDuplicated", 0, 0, true},
                      PlainCase{"Joined", kHalfSecond, 0, false},
                      PlainCase{"Joined_4ResetCopies", kHalfSecond, 4, false},
                      PlainCase{"Joined_16ResetForgeries", kHalfSecond, 16, false},
                      PlainCase{"FromTheStart_16ResetForgeries", 0, 16, false},
                      PlainCase{"Jitter50ms_Seed3", 0, 0, false, 50, 3},
                      PlainCase{"Jitter50ms_Seed6", 0, 0, false, 50, 6},
                      PlainCase{"Jitter150ms_Seed1", 0, 0, false, 150, 1},
                      PlainCase{"Jitter150ms_Seed3", 0, 0, false, 150, 3},
                      PlainCase{"Jitter150ms_Seed4", 0, 0, false, 150, 4},
                      PlainCase{"Jitter250ms_Seed1", 0, 0, false, 250, 1},
                      PlainCase{"Jitter250ms_Seed3", 0, 0, false, 250, 3},
                      PlainCase{"Jitter500ms_Seed1", 0, 0, false, 500, 1},
                      PlainCase{"Jitter500ms_Seed3", 0, 0, false, 500, 3},
                      PlainCase{"Joined_Jitter150ms", kHalfSecond, 0, false, 150, 4},
                      PlainCase{"FromTheStart_16ResetForgeries_Jitter150ms", 0, 16, false, 150, 5}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

} // namespace
