#include "support/net/stream_rig.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "stream/timestamp.h"
#include "support/net/stream_network.h"

namespace nettest {

std::string Outcome::describe() const
{
    std::ostringstream text;
    text << notRebuilt << " of " << lost << " lost packets not rebuilt, " << notDecoded << " of " << packets
         << " stream packets not decoded" << (firstMissing.empty() ? "" : " (first: " + firstMissing + ")") << ", "
         << foreign << " decoded with content not their own, " << twice << " decoded twice; " << decodes
         << " erasure decodes";
    return text.str();
}

Outcome& Outcome::operator+=(const Outcome& other)
{
    lost += other.lost;
    notRebuilt += other.notRebuilt;
    notDecoded += other.notDecoded;
    foreign += other.foreign;
    twice += other.twice;
    packets += other.packets;
    decodes += other.decodes;
    if (firstMissing.empty())
        firstMissing = other.firstMissing;
    return *this;
}

// ---- the rig ----

Rig::Rig(uint32_t recoverySlots)
{
    platform::installSteadyClock(&clock_);
    status_ = std::make_shared<SpyStatus>(&config_);
    config_.setStatus(status_);
    ReceiverOptions options;
    options.intake.watchdogThread = false;
    options.ringSlots = 4;
    options.contexts = 64;
    if (recoverySlots != 0)
        options.intake.recovery.slotsPerStore = recoverySlots;
    receiver_ = std::make_unique<QuillmuxReceiver>(config_, decoder_, playout_, PacketReporter(log_), options);
    decoder_.pool = &receiver_->context(0);
    receiver_->startIntake();
}

Rig::~Rig()
{
    receiver_.reset();
    config_.setStatus(nullptr);
    platform::installSteadyClock(nullptr);
}

namespace {

// The payloads the stream's packets carry (a rebuilt packet carries its
// own): the only ones a codec makes audio of.
std::function<bool(const PacketRecord&)> onlyPayloadsOf(const std::vector<ProtectedBlock>& stream)
{
    auto payloads = std::make_shared<std::unordered_set<std::string>>();
    for (const ProtectedBlock& block : stream)
        for (size_t row = 0; row < block.normal.size(); ++row) {
            const Bytes& packet = block.normal[row];
            payloads->emplace(packet.end() - static_cast<std::ptrdiff_t>(block.payloadBytes[row]), packet.end());
        }
    return [payloads](const PacketRecord& record) {
        const auto* bytes = reinterpret_cast<const char*>(record.payload);
        return payloads->count(std::string(bytes, static_cast<size_t>(std::max(record.payloadLength, 0)))) != 0;
    };
}

size_t linesWith(const recovery::test::RecordingReporter& log, std::string_view text)
{
    return static_cast<size_t>(std::count_if(log.lines.begin(), log.lines.end(), [text](const auto& line) {
        return line.text.find(text) != std::string::npos;
    }));
}

} // namespace

Played Rig::play(const Case& c, bool keepLog)
{
    Played run;
    config_.qmuxDecoderDelay = c.delaySeconds;
    if (c.onlyOwnPayloadsDecode)
        decoder_.decodable = onlyPayloadsOf(streamOf(c));
    std::vector<bool> lost(static_cast<size_t>(packetsOf(c)), false);
    std::vector<Datagram> order = deliver(c, lost);
    const Forgery forgery = forge(c, lost);
    run.forgedDatagrams = forgery.datagrams.size();
    run.forgedBlocks = forgery.blocks;
    if (c.forger != Forger::None) {
        order.insert(order.end(), forgery.datagrams.begin(), forgery.datagrams.end());
        std::stable_sort(order.begin(), order.end(),
                         [](const Datagram& a, const Datagram& b) { return a.arrivalNs < b.arrivalNs; });
    }
    // The process thread's idle ticks while no datagram comes, and for
    // a while after the last one (till every place has played).
    int64_t tickedNs = order.empty() ? kClockStart : order.front().arrivalNs;
    auto tickUntil = [&](int64_t untilNs) {
        constexpr auto kTickNs = static_cast<int64_t>(Networking::DatagramHandler::kIdleTickSeconds * 1e9);
        for (; tickedNs + kTickNs < untilNs; tickedNs += kTickNs) {
            clock_.set(tickedNs + kTickNs);
            if (c.delivery != Delivery::FasterThanRealTime)
                followPlayout(c, tickedNs + kTickNs);
            receiver_->idle(tickedNs + kTickNs);
        }
        tickedNs = std::max(tickedNs, untilNs);
    };
    for (const Datagram& d : order) {
        tickUntil(d.arrivalNs);
        clock_.set(d.arrivalNs);
        if (c.delivery == Delivery::FasterThanRealTime)
            playout_.current = streamOf(c)[static_cast<size_t>(d.block)].start; // as the benchmark's worker
        else
            followPlayout(c, d.arrivalNs);
        receiver_->handlePacket(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), d.arrivalNs, kPort);
    }
    const auto delayNs = static_cast<int64_t>(static_cast<double>(c.delaySeconds) * 1e9);
    if (!order.empty())
        tickUntil(order.back().arrivalNs + delayNs + kSecond / 2);
    run.outcome = judge(c, lost, run.unheard);
    run.lost = lost;
    run.playerResets = playout_.resets.load();
    uint64_t previous = 0;
    for (const DecodedPacket& d : decoder_.decoded()) {
        run.resetsDecoded += d.reset ? 1 : 0;
        run.decodedBackwards += d.timestamp < previous ? 1 : 0;
        previous = d.timestamp;
    }
    run.handedOnAsEarly = handedOnAsEarly(c);
    {
        std::lock_guard lock(playout_.mutex);
        run.moves = playout_.moves;
        const int64_t startUpEndNs = order.empty() ? kClockStart : order.front().arrivalNs + delayNs;
        run.movesAfterStartUp = static_cast<size_t>(std::count_if(
            playout_.movedAt.begin(), playout_.movedAt.end(), [&](const auto& move) { return move.atNs > startUpEndNs; }));
    }
    run.rangeMoves = log_.countPrefix("Moving timestamp range");
    run.takeovers = linesWith(log_, "taking over") + log_.countPrefix("New stream");
    run.decodedAfterItsTurn = decodedAfterItsTurn(c, run.mostLateNs);
    run.junkRebuilt = linesWith(log_, "has no valid length") + linesWith(log_, "does not parse");
    run.leftOutForRoom = log_.countPrefix("Packet buffer full")
        + log_.countPrefix("Failed to store normal packet in redundancy decoder");
    run.refused = decoder_.refused.load();
    run.quietlyRefused = decoder_.quietlyRefused.load();
    if (keepLog)
        for (const recovery::test::ReportedLine& line : log_.lines)
            run.log.push_back(std::to_string(line.level) + " " + line.text);
    return run;
}

// The worker takes the decoded blocks in timestamp order and drops one
// whose arrival time puts it ahead of the stream's decoded ones. A
// restarted encoder's blocks follow the run's before it; the worker judges
// them afresh only where the stream position was moved to them.
size_t Rig::handedOnAsEarly(const Case& c)
{
    std::vector<std::vector<DecodedPacket>> byRun(static_cast<size_t>(runCount(c)));
    for (const DecodedPacket& block : decoder_.decoded()) {
        const int packet = packetOf(c, block);
        byRun[static_cast<size_t>(packet < 0 ? 0 : runOfBlock(c, packet / kK))].push_back(block);
    }
    Networking::ArrivalOffset offset;
    size_t early = 0;
    for (int run = 0; run < runCount(c); ++run) {
        if (run > 0 && movedIntoRun(c, run))
            offset.forget();
        early += judgeAsTheWorker(byRun[static_cast<size_t>(run)], offset);
    }
    return early;
}

size_t Rig::judgeAsTheWorker(std::vector<DecodedPacket>& blocks, Networking::ArrivalOffset& offset) const
{
    std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
        return Timestamp::isBefore(Timestamp(a.timestamp), Timestamp(b.timestamp));
    });
    const uint32_t rate = config_.sampleRate.load();
    size_t early = 0;
    for (const DecodedPacket& block : blocks) {
        if (offset.early(block.timestamp, block.arrivalTime, rate,
                         offset.earlyAllowance(config_.qmuxDecoderDelay.load(), rate)))
            ++early;
        else
            offset.note(block.timestamp, block.arrivalTime, rate);
    }
    return early;
}

// Which run a move of the stream position (after the first: the start)
// went to: the latest of those that had begun sending by then whose
// timestamps hold the place it went to; -1 for none.
int Rig::runMovedTo(const Case& c, size_t move)
{
    if (move == 0)
        return -1;
    const auto to = static_cast<uint32_t>(playout_.moves[move]);
    for (int run = runCount(c) - 1; run >= 0; --run) {
        const EncoderRun r = runAt(c, run);
        const uint32_t length = runEnd(c, run) - r.start;
        if (playout_.movedAt[move].atNs >= sentNs(c, r.firstBlock, 0) && to - r.start < length)
            return run;
    }
    return -1;
}

bool Rig::movedIntoRun(const Case& c, int run)
{
    std::lock_guard lock(playout_.mutex);
    for (size_t move = 1; move < playout_.moves.size(); ++move)
        if (runMovedTo(c, move) == run)
            return true;
    return false;
}

// Stream packets decoded after the worker's position passed them (the
// position follows each run one decoder delay after it was sent), and how
// long after it the latest of them decoded.
size_t Rig::decodedAfterItsTurn(const Case& c, int64_t& mostLateNs) const
{
    mostLateNs = std::numeric_limits<int64_t>::min();
    if (c.delivery == Delivery::FasterThanRealTime)
        return 0;
    size_t late = 0;
    for (const DecodedPacket& d : decoder_.decoded()) {
        const int packet = packetOf(c, d);
        if (packet < 0)
            continue;
        const int64_t afterPlace = d.decodedAtNs - placeNs(c, packet);
        late += afterPlace > 0 ? 1 : 0;
        mostLateNs = std::max(mostLateNs, afterPlace);
    }
    return late;
}

// As the receiver's worker: the position follows the run playing one
// decoder delay after its packets were sent, once it plays, up to its end;
// a later run, once the position was moved into it or the run before it
// played out, from one delay after its first packet was sent (the worker
// jumps to where it plays then).
void Rig::followPlayout(const Case& c, int64_t nowNs)
{
    for (int next = playingRun_ + 1; next < runCount(c); next = playingRun_ + 1) {
        int movedTo = -1;
        for (int run = next; run < runCount(c); ++run)
            movedTo = movedIntoRun(c, run) ? run : movedTo;
        // The move, or the run's end, emptied the output.
        if (movedTo >= 0)
            playingRun_ = movedTo;
        else if (static_cast<uint32_t>(playout_.current.load()) == runEnd(c, playingRun_))
            playingRun_ = next;
        else
            break;
        decodedAtMove_ = decoder_.count();
    }
    const std::vector<ProtectedBlock>& stream = streamOf(c);
    const int first = runAt(c, playingRun_).firstBlock;
    const uint32_t start = stream[static_cast<size_t>(first)].start;
    const uint32_t last = runEnd(c, playingRun_);
    playout_.buffered = decoder_.count() > decodedAtMove_
        && Timestamp::isBefore(Timestamp(static_cast<uint32_t>(playout_.current.load())), Timestamp(last));
    if (decoder_.count() == 0)
        return;
    const auto delayNs = static_cast<int64_t>(static_cast<double>(config_.qmuxDecoderDelay.load()) * 1e9);
    const int64_t played = nowNs - sentNs(c, first, 0) - playoutLagNs(c) - delayNs;
    if (played < 0)
        return;
    const uint32_t position = start + static_cast<uint32_t>(played / kPacketNs) * kD;
    setPosition(Timestamp::isBefore(Timestamp(last), Timestamp(position)) ? last : position);
}

void Rig::setPosition(uint32_t position)
{
    if (Timestamp::isBefore(Timestamp(playout_.current.load()), Timestamp(position)))
        playout_.current = position;
    receiver_->setPlayoutPosition(Timestamp(playout_.current.load()));
}

Outcome Rig::judge(const Case& c, const std::vector<bool>& lost, std::vector<int>& unheard) const
{
    const std::vector<ProtectedBlock>& stream = streamOf(c);
    const int packets = packetsOf(c);
    Outcome outcome;
    outcome.packets = static_cast<size_t>(packets);
    outcome.decodes = receiver_->redundancyDecoder().decodesRun();
    // Decodes that a move threw away before their place played are not
    // heard; a packet is decoded where one of its decodes is heard.
    std::vector<int> decodes(static_cast<size_t>(packets), 0);
    std::vector<bool> rebuilt(static_cast<size_t>(packets), false);
    for (const DecodedPacket& d : decoder_.decoded()) {
        const int at = packetOf(c, d);
        // After the stream's last packet it sent nothing: a copy that
        // came ahead of it is the last resort once its place is due (a
        // clear stream's limit), judged nowhere.
        const uint32_t end = stream.back().start + uint32_t{kK} * kD;
        if (at < 0 && static_cast<uint32_t>(d.timestamp) - end < 15u * kRate)
            continue;
        if (at < 0) {
            ++outcome.foreign;
            continue;
        }
        const auto packet = static_cast<size_t>(at);
        if (!carriesPayloadOf(c, d, at))
            ++outcome.foreign;
        if (thrownAwayUnplayed(c, d, static_cast<int>(packet)))
            continue;
        if (++decodes[packet] > 1)
            ++outcome.twice;
        rebuilt[packet] = rebuilt[packet] || d.recovered;
    }
    for (size_t packet = 0; packet < static_cast<size_t>(packets); ++packet) {
        if (cutByTakeover(c, static_cast<int>(packet)))
            continue;
        outcome.lost += lost[packet] ? 1 : 0;
        if (lost[packet] && !rebuilt[packet])
            ++outcome.notRebuilt;
        if (decodes[packet] == 0 && outcome.notDecoded++ == 0)
            outcome.firstMissing = "packet " + std::to_string(packet) + (lost[packet] ? " (lost)" : "");
        if (decodes[packet] == 0 || (lost[packet] && !rebuilt[packet]))
            unheard.push_back(static_cast<int>(packet));
    }
    return outcome;
}

// A decode that a later move of the stream position threw away before
// its place played.
bool Rig::thrownAwayUnplayed(const Case& c, const DecodedPacket& d, int packet) const
{
    if (c.delivery == Delivery::FasterThanRealTime)
        return false;
    const int64_t place = placeNs(c, packet);
    return std::any_of(playout_.movedAt.begin(), playout_.movedAt.end(),
                       [&](const auto& move) { return move.order > d.order && move.atNs < place; });
}

// A restarted encoder's run before, taken over once it had sent its last
// packet, plays only up to the takeover: its packets whose place came
// later are never played, decoded or not.
bool Rig::cutByTakeover(const Case& c, int packet) const
{
    const int run = runOfBlock(c, packet / kK);
    if (run + 1 >= runCount(c) || c.delivery == Delivery::FasterThanRealTime)
        return false;
    const int64_t lastSent = sentNs(c, endBlockOf(c, run) - 1, kK - 1);
    const int64_t place = placeNs(c, packet);
    return std::any_of(playout_.movedAt.begin(), playout_.movedAt.end(),
                       [&](const auto& move) { return move.atNs > lastSent && move.atNs < place; });
}

Played playOnce(const Case& c, bool keepLog)
{
    Rig rig(c.recoverySlots);
    return rig.play(c, keepLog);
}

} // namespace nettest
