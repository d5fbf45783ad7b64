// Level tables of the predictive decoders: every level is checked bit for bit,
// either against an independently computed reference value or through a
// whole-table fingerprint, because an error of one unit in the last place is
// already a different bitstream meaning.
#include "codec/quantizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace {

using codec::DoubleQuantizer;
using codec::FloatQuantizer;
using codec::kLevelTableCapacity;
using codec::kLevelTableCount;
using codec::LevelTable;
using codec::levelForMagnitude;
using codec::levelTableRows;

// Picks the unsigned integer as wide as T, which std::bit_cast needs because it accepts only types
// of equal size.
template <class T>
using BitsOf = std::conditional_t<std::is_same_v<T, double>, std::uint64_t, std::uint32_t>;

// Comparing patterns instead of values leaves no tolerance: neighbouring floating-point values
// differ, and so do 0.0 and -0.0, which == would call equal.
template <class T>
BitsOf<T> bitsOf(T value)
{
    return std::bit_cast<BitsOf<T>>(value);
}

// Quantizers are a quarter of a megabyte: tests keep them on the heap, which
// also lets AddressSanitizer see any read past the object's end.
template <class Q>
std::unique_ptr<Q> makeQuantizer(QuillmuxInstanceConfig* config = nullptr)
{
    // The quantizer asks for 64-byte alignment, which the new expression inside make_unique
    // honours for over-aligned types since C++17.
    return std::make_unique<Q>(config);
}

// FNV-1a 64 over the little-endian bytes of each level's bit pattern.
class Fnv1a64 {
public:
    // Feeds only the levels in use, not the zero tail behind levelCount. The hash state carries
    // over between calls, so adding several tables to one object gives a fingerprint that also
    // depends on their order.
    template <class T>
    void addLevels(const LevelTable<T>& table)
    {
        for (std::int32_t i = 0; i < table.levelCount; ++i) {
            // Shifting bytes out of the integer, lowest first, gives the same hash on a host of
            // either byte order, which reading the memory directly would not.
            auto bits = bitsOf(table.levels[i]);
            for (std::size_t byte = 0; byte < sizeof(bits); ++byte) {
                // FNV-1a mixes the byte in before it multiplies; swapping the two steps gives
                // plain FNV-1 and other fingerprints. The multiplication wraps modulo 2^64, which
                // is well defined for unsigned integers.
                hash_ ^= static_cast<std::uint8_t>(bits >> (8 * byte));
                hash_ *= 0x100000001b3ull;
            }
        }
    }
    std::uint64_t value() const { return hash_; }

private:
    // The state starts at the FNV offset basis and is never reset, so a separate fingerprint needs
    // a new object.
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// ---------------------------------------------------------------------------
// Reference levels: 135 literal values (90 double, 45 single precision) with
// their bit patterns, computed independently of this code (exact rational
// arithmetic) and covering both ends and the middle of every table, the one
// rounding tie (table 1, level 7), all of double table 0, and the positions
// where the usual wrong evaluations first go astray.
// ---------------------------------------------------------------------------
enum class Precision { Double, Float };

// One expected level, stored twice: as text that the test parses again and as a bit pattern.
// Single-precision patterns occupy the low 32 bits of the 64-bit field.
struct Checkpoint {
    Precision precision;
    int table;
    int index;
    const char* decimal;  // shortest decimal that reads back to the same value
    std::uint64_t bits;
};

// Rows can be checked by hand from their neighbours: in table 0 the levels past 3 grow by 1.42, so
// 3 x 1.42 = 4.26, then 6.0492, then 8.589864. The double row for level 5 reads 6.049199999999999
// because the rounding of the arithmetic is part of the expected value.
constexpr Checkpoint kCheckpoints[] = {
    {Precision::Double, 0, 5, "6.049199999999999", 0x401832617c1bda50ull},
    {Precision::Double, 0, 6, "8.589863999999999", 0x40212e02a77a2cecull},
    {Precision::Double, 0, 7, "12.197606879999997", 0x4028652cba9e2111ull},
    {Precision::Double, 0, 8, "17.320601769599996", 0x40315212f52378c2ull},
    {Precision::Double, 0, 9, "24.595254512831993", 0x40389862998968eaull},
    {Precision::Double, 0, 10, "34.92526140822143", 0x4041766ef74047eeull},
    {Precision::Double, 0, 11, "49.59387119967443", 0x4048cc03f8b251a9ull},
    {Precision::Double, 0, 12, "70.42329710353769", 0x40519b174cbc0be6ull},
    {Precision::Double, 0, 13, "100.00108188702352", 0x40590011b9c35893ull},
    {Precision::Double, 0, 14, "142.0015362795734", 0x4061c00c95cfd0cfull},
    {Precision::Double, 0, 15, "201.6421815169942", 0x4069348cc040b2bfull},
    {Precision::Double, 0, 16, "286.3318977541318", 0x4071e54f7404f9caull},
    {Precision::Double, 0, 17, "406.5912948108671", 0x40796975f18c2f80ull},
    {Precision::Double, 0, 18, "577.3596386314313", 0x40820ae08a380301ull},
    {Precision::Double, 0, 19, "819.8506868566324", 0x40899ece34e922fcull},
    {Precision::Double, 0, 20, "1164.1879753364178", 0x409230c07c9b497aull},
    {Precision::Double, 0, 21, "1653.1469249777133", 0x4099d496738058faull},
    {Precision::Double, 0, 22, "2347.468633468353", 0x40a256eff0b9d8c6ull},
    {Precision::Double, 0, 23, "3333.405459525061", 0x40aa0acf98640ffaull},
    {Precision::Double, 0, 24, "4733.435752525586", 0x40b27d6f8d7a3e8bull},
    {Precision::Double, 0, 25, "6721.478768586332", 0x40ba417a9093fca6ull},
    {Precision::Double, 0, 26, "9544.499851392591", 0x40c2a43ffb216405ull},
    {Precision::Double, 0, 27, "13553.18978897748", 0x40ca78984b0155b5ull},
    {Precision::Double, 0, 28, "19245.52950034802", 0x40d2cb61e3556d7eull},
    {Precision::Double, 0, 29, "27328.651890494188", 0x40dab029b892e847ull},
    {Precision::Double, 0, 30, "38806.68568450175", 0x40e2f2d5f1209fccull},
    {Precision::Double, 0, 31, "55105.49367199248", 0x40eae82fcc2934d5ull},
    {Precision::Double, 1, 7, "7.050000000000001", 0x401c333333333334ull},
    {Precision::Double, 1, 8, "8.283750000000001", 0x40209147ae147ae2ull},
    {Precision::Double, 1, 9, "9.733406250000002", 0x402377810624dd30ull},
    {Precision::Double, 1, 12, "15.789866204589849", 0x402f946957d9dbacull},
    {Precision::Double, 1, 16, "30.097464887140315", 0x403e18f37576c6a7ull},
    {Precision::Double, 1, 32, "397.31575083633504", 0x4078d50d50bfbbe6ull},
    {Precision::Double, 1, 48, "5244.953568501019", 0x40b47cf41d10b65full},
    {Precision::Double, 1, 61, "42680.933916867056", 0x40e4d71de2a5a026ull},
    {Precision::Double, 1, 62, "50150.09735231879", 0x40e87cc31d829c2dull},
    {Precision::Double, 1, 63, "58926.36438897459", 0x40ecc5cba913111cull},
    {Precision::Double, 2, 14, "14.007499999999999", 0x402c03d70a3d70a3ull},
    {Precision::Double, 2, 15, "15.093081249999997", 0x402e2fa858793dd8ull},
    {Precision::Double, 2, 16, "16.262795046874995", 0x403043468943e0ffull},
    {Precision::Double, 2, 20, "21.921198976827167", 0x4035ebd3b23694d3ull},
    {Precision::Double, 2, 64, "585.092556084166", 0x408248bd8e0b544full},
    {Precision::Double, 2, 100, "8595.014441986115", 0x40c0c981d93c2907ull},
    {Precision::Double, 2, 124, "51553.873640700156", 0x40e92c3bf4dd5774ull},
    {Precision::Double, 2, 125, "55549.298847854414", 0x40eb1fa990296026ull},
    {Precision::Double, 2, 126, "59854.369508563126", 0x40ed39cbd3039f47ull},
    {Precision::Double, 2, 127, "64493.08314547676", 0x40ef7da2a920b3f0ull},
    {Precision::Double, 3, 30, "30.00775", 0x403e01fbe76c8b44ull},
    {Precision::Double, 3, 31, "31.050519312500004", 0x403f0ceed56b0101ull},
    {Precision::Double, 3, 32, "32.12952485860938", 0x404010944543df87ull},
    {Precision::Double, 3, 64, "95.8601767554254", 0x4057f70d22ce5537ull},
    {Precision::Double, 3, 100, "327.87921607844333", 0x40747e1144e0f081ull},
    {Precision::Double, 3, 128, "853.3084967494987", 0x408aaa77cd24d027ull},
    {Precision::Double, 3, 160, "2545.892094118371", 0x40a3e3c8c08f6eb7ull},
    {Precision::Double, 3, 192, "7595.806885299518", 0x40bdabce9008f50eull},
    {Precision::Double, 3, 200, "9982.915506607214", 0x40c37f752f520ca1ull},
    {Precision::Double, 3, 224, "22662.501043173033", 0x40d621a011176284ull},
    {Precision::Double, 3, 254, "63149.64148055919", 0x40eed5b487023cd8ull},
    {Precision::Double, 3, 255, "65344.091522008624", 0x40efe802edbf903dull},
    {Precision::Double, 4, 66, "66.01400000000001", 0x405080e560418938ull},
    {Precision::Double, 4, 67, "67.04381840000002", 0x4050c2cdebb0bda4ull},
    {Precision::Double, 4, 68, "68.08970196704003", 0x405105bdad51b4b9ull},
    {Precision::Double, 4, 80, "81.98865078475566", 0x40547f460df0ec2eull},
    {Precision::Double, 4, 100, "111.7397212714162", 0x405bef5797e338d7ull},
    {Precision::Double, 4, 107, "124.52783254865997", 0x405f21c8022b9092ull},
    {Precision::Double, 4, 108, "126.47046673641907", 0x405f9e1c2083b1a6ull},
    {Precision::Double, 4, 109, "128.44340601750721", 0x40600e3061d10161ull},
    {Precision::Double, 4, 128, "172.36257173317128", 0x40658b9a30090d97ull},
    {Precision::Double, 4, 256, "1250.1080942248357", 0x4093886eb040a239ull},
    {Precision::Double, 4, 400, "11614.89382661531", 0x40c6af7268e91887ull},
    {Precision::Double, 4, 500, "54611.54514614097", 0x40eaaa7171d651e0ull},
    {Precision::Double, 4, 511, "64749.151049808315", 0x40ef9da4d5666859ull},
    {Precision::Double, 5, 145, "145.00512", 0x40622029f16b11c7ull},
    {Precision::Double, 5, 146, "146.0172557376", 0x4062408d5be79522ull},
    {Precision::Double, 5, 147, "147.03645618264846", 0x4062612aa62806caull},
    {Precision::Double, 5, 212, "231.08935965775615", 0x406ce2dc08c8f49full},
    {Precision::Double, 5, 512, "1862.2305038525142", 0x409d18ec0933b09aull},
    {Precision::Double, 5, 1023, "65115.62437075755", 0x40efcb73fad86208ull},
    {Precision::Double, 6, 326, "326.002625", 0x4074600ac083126full},
    {Precision::Double, 6, 327, "327.008343098125", 0x407470222c5f5982ull},
    {Precision::Double, 6, 328, "328.0171638365827", 0x407480464d964cbfull},
    {Precision::Double, 6, 390, "397.0417771220514", 0x4078d0ab1e7ccee9ull},
    {Precision::Double, 6, 1024, "2798.729204017797", 0x40a5dd755a3aa11aull},
    {Precision::Double, 6, 2047, "65383.00659691827", 0x40efece0360abd87ull},
    {Precision::Double, 7, 749, "749.000263", 0x4087680089e34331ull},
    {Precision::Double, 7, 750, "750.0018636016968", 0x40877003d11062b9ull},
    {Precision::Double, 7, 751, "751.0048035937981", 0x40877809d6777221ull},
    {Precision::Double, 7, 756, "756.0396571827653", 0x4087a05137c8f83aull},
    {Precision::Double, 7, 2048, "4249.967686697621", 0x40b099f7ba50bf0eull},
    {Precision::Double, 7, 4095, "65525.114633844176", 0x40effea3ab149878ull},
    {Precision::Float, 0, 4, "4.26", 0x408851ecull},
    {Precision::Float, 0, 5, "6.0492", 0x40c1930cull},
    {Precision::Float, 0, 16, "286.3319", 0x438f2a7cull},
    {Precision::Float, 0, 30, "38806.688", 0x471796b0ull},
    {Precision::Float, 0, 31, "55105.492", 0x4757417eull},
    {Precision::Float, 1, 7, "7.05", 0x40e1999aull},
    {Precision::Float, 1, 8, "8.28375", 0x41048a3dull},
    {Precision::Float, 1, 32, "397.31577", 0x43c6a86bull},
    {Precision::Float, 1, 62, "50150.098", 0x4743e619ull},
    {Precision::Float, 1, 63, "58926.363", 0x47662e5dull},
    {Precision::Float, 2, 14, "14.0075", 0x41601eb8ull},
    {Precision::Float, 2, 15, "15.093081", 0x41717d43ull},
    {Precision::Float, 2, 64, "585.0925", 0x441245ecull},
    {Precision::Float, 2, 126, "59854.37", 0x4769ce5full},
    {Precision::Float, 2, 127, "64493.082", 0x477bed15ull},
    {Precision::Float, 3, 30, "30.00775", 0x41f00fdfull},
    {Precision::Float, 3, 31, "31.05052", 0x41f86777ull},
    {Precision::Float, 3, 128, "853.3085", 0x445553beull},
    {Precision::Float, 3, 254, "63149.64", 0x4776ada4ull},
    {Precision::Float, 3, 255, "65344.09", 0x477f4017ull},
    {Precision::Float, 4, 66, "66.014", 0x4284072bull},
    {Precision::Float, 4, 67, "67.043816", 0x4286166full},
    {Precision::Float, 4, 69, "69.1519", 0x428a4dc6ull},
    {Precision::Float, 4, 256, "1250.1082", 0x449c4376ull},
    {Precision::Float, 4, 510, "63754.58", 0x47790a94ull},
    {Precision::Float, 4, 511, "64749.152", 0x477ced27ull},
    {Precision::Float, 5, 145, "145.00513", 0x43110150ull},
    {Precision::Float, 5, 146, "146.01726", 0x4312046bull},
    {Precision::Float, 5, 512, "1862.2305", 0x44e8c760ull},
    {Precision::Float, 5, 1022, "64664.27", 0x477c9845ull},
    {Precision::Float, 5, 1023, "65115.625", 0x477e5ba0ull},
    {Precision::Float, 6, 326, "326.00262", 0x43a30056ull},
    {Precision::Float, 6, 327, "327.00833", 0x43a38111ull},
    {Precision::Float, 6, 590, "735.1626", 0x4437ca68ull},
    {Precision::Float, 6, 1024, "2798.7292", 0x452eebabull},
    {Precision::Float, 6, 2046, "65181.92", 0x477e9decull},
    {Precision::Float, 6, 2047, "65383.008", 0x477f6702ull},
    {Precision::Float, 7, 749, "749.00024", 0x443b4004ull},
    {Precision::Float, 7, 750, "750.0019", 0x443b801full},
    {Precision::Float, 7, 1000, "1047.5034", 0x4482f01cull},
    {Precision::Float, 7, 2000, "3985.9124", 0x45791e99ull},
    {Precision::Float, 7, 2048, "4249.968", 0x4584cfbeull},
    {Precision::Float, 7, 3000, "15167.014", 0x466cfc0eull},
    {Precision::Float, 7, 4094, "65437.61", 0x477f9d9cull},
    {Precision::Float, 7, 4095, "65525.113", 0x477ff51dull},
};

// Runs two checks on every row: first that the row agrees with itself, then that the quantizer
// agrees with the row. The first kind stops the test, while a wrong level is only recorded, so one
// run lists all the levels that differ.
TEST(LevelTableCheckpoints, EveryReferenceLevelMatchesBitForBit)
{
    // The count is fixed so that a row lost while editing the table is noticed instead of silently
    // reducing the coverage.
    ASSERT_EQ(std::size(kCheckpoints), 135u);
    const auto doubles = makeQuantizer<DoubleQuantizer>();
    const auto floats = makeQuantizer<FloatQuantizer>();
    for (const Checkpoint& c : kCheckpoints) {
        // All rows share the same assertion lines, so the trace is what tells which row failed.
        SCOPED_TRACE(testing::Message() << (c.precision == Precision::Double ? "double" : "float")
                                        << " table " << c.table << " level " << c.index << " = " << c.decimal);
        // These bounds come before the array accesses and must stop the test, since a bad row
        // would otherwise index outside the tables. The level limit follows from the table number:
        // 32 << 0 = 32 levels in table 0, up to 32 << 7 = 4096 in table 7.
        ASSERT_LT(c.table, static_cast<int>(kLevelTableCount));
        ASSERT_LT(c.index, 32 << c.table);
        if (c.precision == Precision::Double) {
            // The decimal and the bit pattern of the reference must agree, so a
            // typo in either cannot hide a wrong level.
            ASSERT_EQ(bitsOf(std::strtod(c.decimal, nullptr)), c.bits);
            EXPECT_EQ(bitsOf(doubles->tables[c.table].levels[c.index]), c.bits);
        } else {
            // strtof rounds the text straight to single precision. Going through strtod and
            // narrowing would round twice and could end one unit away.
            ASSERT_EQ(bitsOf(std::strtof(c.decimal, nullptr)), static_cast<std::uint32_t>(c.bits));
            EXPECT_EQ(bitsOf(floats->tables[c.table].levels[c.index]), static_cast<std::uint32_t>(c.bits));
        }
    }
}

// ---------------------------------------------------------------------------
// Per-precision expectations.
// ---------------------------------------------------------------------------
template <class T>
struct Expected;

// The primary template is declared but not defined, so running the typed tests with another level
// type fails to compile until its expected values are added here.
template <>
struct Expected<double> {
    using Quantizer = DoubleQuantizer;
    static constexpr std::uint64_t stepBits = 0x40f86a0000000000ull;       // 100000
    static constexpr std::uint64_t stepFloorBits = 0x3f00000000000000ull;  // 2^-15
    // Eight tables of 4096 doubles take 262144 bytes, which leaves 640 for the table headers, the
    // scalars and padding. A new member or a changed alignment can alter this figure.
    static constexpr std::size_t objectSize = 262784;
    // Indexed by table number; each entry is a hash started afresh for that table.
    static constexpr std::uint64_t fingerprints[kLevelTableCount] = {
        0x41939848ed4ddf61ull, 0xb6925fea9afabfa1ull, 0x863812b4a60a9694ull, 0xfcf43833dd9d206full,
        0xaeba4d6d3e680e3dull, 0x5608521ec40f94f2ull, 0x78f2ff5c5aa85db5ull, 0x5901fc887821f2b6ull,
    };
    // One hash carried through tables 0 to 7 in order, so it cannot be derived from the eight
    // values above and has to be recomputed whenever one of them changes.
    static constexpr std::uint64_t allTablesFingerprint = 0x3dfb94e4befe1302ull;
};

// The two scalars are the same numbers as in double precision, 100000 and 2^-15, both of which
// single precision holds exactly. The fingerprints share nothing with the double ones, as each
// level adds four bytes to the hash instead of eight.
template <>
struct Expected<float> {
    using Quantizer = FloatQuantizer;
    static constexpr std::uint32_t stepBits = 0x47c35000u;
    static constexpr std::uint32_t stepFloorBits = 0x38000000u;
    // Eight tables of 4096 floats take 131072 bytes, again leaving 640 for everything else.
    static constexpr std::size_t objectSize = 131712;
    static constexpr std::uint64_t fingerprints[kLevelTableCount] = {
        0x22b477bb24eafa01ull, 0x15c9d615dd5d041bull, 0xf045e56eba7de359ull, 0xf35ed944ecff4fb8ull,
        0xb41b1116c6da625dull, 0x1245dd5a379962f0ull, 0x1a0a6d7b3059f9aeull, 0xc51a43089a7c73e4ull,
    };
    static constexpr std::uint64_t allTablesFingerprint = 0xa55c520ab17e6a21ull;
};

// GoogleTest builds a new fixture for each test, so every typed test starts with its own freshly
// constructed quantizer and a null config.
template <class T>
class QuantizerTest : public testing::Test {
protected:
    using Q = typename Expected<T>::Quantizer;
    std::unique_ptr<Q> quantizer = makeQuantizer<Q>();
};

using Precisions = testing::Types<float, double>;
// Each TYPED_TEST below is instantiated once per listed type, and TypeParam selects the matching
// Expected values.
TYPED_TEST_SUITE(QuantizerTest, Precisions);

TYPED_TEST(QuantizerTest, ConstructorSetsScalarsHeadersAndKeepsConfig)
{
    using E = Expected<TypeParam>;
    // The fixture is a template base class here, so its members are found only through this->.
    const auto& q = *this->quantizer;
    EXPECT_EQ(q.config, nullptr);
    EXPECT_EQ(bitsOf(q.step), E::stepBits);
    EXPECT_EQ(bitsOf(q.stepFloor), E::stepFloorBits);

    // Each knee is the smallest whole number not below 1 / (ratio - 1). With ratio 1.42 in table 0
    // that is 1 / 0.42 = 2.38, so 3; with 1.175 in table 1 it is 5.71, so 6.
    constexpr std::int32_t knees[kLevelTableCount] = {3, 6, 13, 29, 65, 144, 325, 748};
    for (std::size_t k = 0; k < kLevelTableCount; ++k) {
        SCOPED_TRACE(testing::Message() << "table " << k);
        EXPECT_EQ(q.tables[k].levelCount, 32 << k);
        // The logarithm is stored beside the count, and the two must stay in step: 2^5 = 32 for
        // table 0, 2^12 = 4096 for table 7.
        EXPECT_EQ(q.tables[k].levelCountLog2, static_cast<std::int32_t>(5 + k));
        EXPECT_EQ(1 << q.tables[k].levelCountLog2, q.tables[k].levelCount);
        EXPECT_EQ(q.tables[k].knee, knees[k]);
    }

    // The pointer is only kept: any value, never dereferenced.
    auto* const fakeConfig = reinterpret_cast<QuillmuxInstanceConfig*>(std::uintptr_t{0x1000});
    EXPECT_EQ(makeQuantizer<typename E::Quantizer>(fakeConfig)->config, fakeConfig);
}

// Covers the levels between the checkpoints. A mismatch names the table but not the level, so the
// checkpoint test is the place to look for the position.
TYPED_TEST(QuantizerTest, WholeTableFingerprintsMatchReference)
{
    using E = Expected<TypeParam>;
    // This hash lives outside the loop and collects all the tables, while the one inside starts
    // again for each table.
    Fnv1a64 all;
    for (std::size_t k = 0; k < kLevelTableCount; ++k) {
        Fnv1a64 one;
        one.addLevels(this->quantizer->tables[k]);
        all.addLevels(this->quantizer->tables[k]);
        EXPECT_EQ(one.value(), E::fingerprints[k]) << "table " << k;
    }
    EXPECT_EQ(all.value(), E::allTablesFingerprint);
}

// Checks the shape of the curve without any stored levels: whole numbers up to the knee, then
// steps that never shrink, a top just under 2^16, and zeros behind it. It therefore still says
// something useful when a ratio is changed on purpose and the fingerprints no longer apply.
TYPED_TEST(QuantizerTest, TablesHoldTheCompandingInvariants)
{
    for (std::size_t k = 0; k < kLevelTableCount; ++k) {
        SCOPED_TRACE(testing::Message() << "table " << k);
        const auto& t = this->quantizer->tables[k];
        // The ratio stays in double for both precisions, so the knee conditions are not blurred by
        // rounding it to float.
        const double ratio = levelTableRows[k].ratio;

        // The knee is the first magnitude whose geometric step reaches the unit
        // spacing of the linear part: one lower and the spacing would shrink.
        EXPECT_LT((t.knee - 1) * (ratio - 1.0), 1.0);
        // For table 0 the pair of checks reads 2 x 0.42 = 0.84, still below 1, and 3 x 0.42 =
        // 1.26, which reaches it.
        EXPECT_GE(t.knee * (ratio - 1.0), 1.0);

        // The knee itself is included, since growth starts only with the level after it. Whole
        // numbers of this size are exact in both precisions, so equality of bits is a fair demand.
        for (std::int32_t i = 0; i <= t.knee; ++i) {
            ASSERT_EQ(bitsOf(t.levels[i]), bitsOf(static_cast<TypeParam>(i))) << "level " << i;
        }
        // Starting from 1, the spacing of the linear part, makes the first geometric step obey the
        // rule as well.
        TypeParam previousSpacing = 1;
        for (std::int32_t i = 1; i < t.levelCount; ++i) {
            // Neighbouring levels above 0 are at most a factor of 2 apart, so this subtraction is
            // exact even in float and the comparison sees the true spacing of the stored levels.
            const TypeParam spacing = t.levels[i] - t.levels[i - 1];
            ASSERT_GT(spacing, 0) << "not strictly increasing at " << i;
            ASSERT_GE(spacing, previousSpacing) << "spacing shrinks at " << i;
            previousSpacing = spacing;
        }
        // The limits enclose the tops of all the tables, from about 55105.49 in table 0 to about
        // 65525.11 in table 7. One more step would leave the range: 55105.49 x 1.42 is about
        // 78250.
        const TypeParam top = t.levels[t.levelCount - 1];
        EXPECT_GT(top, 55105);
        EXPECT_LT(top, 65535);
        // The table stops at the last level below 2^16.
        EXPECT_GT(static_cast<double>(top) * ratio, 65536.0);

        // For table 7 this loop has no passes, as its 4096 levels fill the storage.
        for (std::size_t i = static_cast<std::size_t>(t.levelCount); i < kLevelTableCapacity; ++i) {
            ASSERT_EQ(bitsOf(t.levels[i]), bitsOf(TypeParam(0))) << "unused slot " << i << " not zero";
        }
    }
}

// Single-precision levels have to be narrowed from finished double levels. Repeating the
// multiplication in float would round at every step, and the error would grow towards the top of
// the table.
TEST(QuantizerPrecisions, FloatLevelsAreTheDoubleLevelsRoundedOnce)
{
    const auto doubles = makeQuantizer<DoubleQuantizer>();
    const auto floats = makeQuantizer<FloatQuantizer>();
    for (std::size_t k = 0; k < kLevelTableCount; ++k) {
        const auto& d = doubles->tables[k];
        const auto& f = floats->tables[k];
        ASSERT_EQ(f.levelCount, d.levelCount);
        ASSERT_EQ(f.levelCountLog2, d.levelCountLog2);
        ASSERT_EQ(f.knee, d.knee);
        // Runs over the full capacity, so the unused slots are compared too.
        for (std::size_t i = 0; i < kLevelTableCapacity; ++i) {
            ASSERT_EQ(bitsOf(f.levels[i]), bitsOf(static_cast<float>(d.levels[i])))
                << "table " << k << " level " << i;
        }
    }
}

// The owners build quantizers in storage they do not clear; nothing the
// storage held before may survive into the object.
TYPED_TEST(QuantizerTest, PlacementAndLeftoverStorageDoNotMatter)
{
    using Q = typename Expected<TypeParam>::Quantizer;
    // A class that owns a quantizer in raw storage depends on both figures, the size for the room
    // and the alignment for the address.
    EXPECT_EQ(sizeof(Q), Expected<TypeParam>::objectSize);
    EXPECT_EQ(alignof(Q), 64u);

    // Storage from the aligned operator new must go back through the aligned operator delete with
    // the same alignment. This deleter frees memory only and runs no destructor, which is why the
    // objects are destroyed by hand further down.
    struct AlignedDelete {
        void operator()(void* p) const { ::operator delete(p, std::align_val_t{64}); }
    };
    std::unique_ptr<void, AlignedDelete> dirty(::operator new(sizeof(Q), std::align_val_t{64}));
    std::unique_ptr<void, AlignedDelete> clean(::operator new(sizeof(Q), std::align_val_t{64}));
    // The two fills differ in every byte, so a member that the constructor leaves unset would keep
    // 0xA5 in one object and 0 in the other.
    std::memset(dirty.get(), 0xA5, sizeof(Q));
    std::memset(clean.get(), 0x00, sizeof(Q));
    Q* fromDirty = ::new (dirty.get()) Q(nullptr);
    Q* fromClean = ::new (clean.get()) Q(nullptr);

    for (std::size_t k = 0; k < kLevelTableCount; ++k) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&fromDirty->tables[k]) % 64, 0u) << "table " << k;
        // The comparison ends right after knee. Padding behind it belongs to no member and may
        // keep the old fill, so comparing whole tables could fail without any real difference.
        EXPECT_EQ(std::memcmp(&fromDirty->tables[k], &fromClean->tables[k], offsetof(LevelTable<TypeParam>, knee) + sizeof(std::int32_t)), 0)
            << "table " << k;
    }
    // The scalars lie outside the tables and need their own check.
    EXPECT_EQ(bitsOf(fromDirty->step), bitsOf(fromClean->step));
    EXPECT_EQ(bitsOf(fromDirty->stepFloor), bitsOf(fromClean->stepFloor));
    // Both objects must end here, before the owners of the storage release it on leaving the test.
    std::destroy_at(fromDirty);
    std::destroy_at(fromClean);

    // Ordinary heap creation has to reach the same alignment without the explicit request used
    // above.
    const auto heap = makeQuantizer<Q>();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(heap.get()) % 64, 0u);
}

TYPED_TEST(QuantizerTest, BuildLevelTableRefusesAnUnknownClass)
{
    auto table = std::make_unique<LevelTable<TypeParam>>();
    // A non-zero fill is needed here: with zeroed memory, the checks below could not tell a
    // cleared table from an untouched one.
    std::memset(table.get(), 0x5A, sizeof(*table));
    // The tables are numbered 0 to 7, so the count, 8, is the first number that must be refused.
    EXPECT_FALSE(codec::buildLevelTable(kLevelTableCount, *table));
    // Refusal still writes to the table: the header and every slot become zero, so a caller that
    // ignores the result finds an empty table and no stale levels.
    EXPECT_EQ(table->levelCount, 0);
    EXPECT_EQ(table->levelCountLog2, 0);
    EXPECT_EQ(table->knee, 0);
    for (std::size_t i = 0; i < kLevelTableCapacity; ++i) {
        ASSERT_EQ(bitsOf(table->levels[i]), bitsOf(TypeParam(0))) << "slot " << i;
    }
    // The same object then takes a valid class, which shows that a refusal leaves nothing behind
    // that hinders a later build.
    EXPECT_TRUE(codec::buildLevelTable(7, *table));
    EXPECT_EQ(table->levelCount, 4096);
}

// ---------------------------------------------------------------------------
// The lookup by a magnitude decoded from a packet. The largest magnitude a
// packet can make is 8190 (two 12-bit escapes added by the block decoder);
// codeMagnitude(INT32_MIN) and UINT32_MAX stand for anything a future caller
// might pass. Run under AddressSanitizer/UBSan, any read past the table fails.
// ---------------------------------------------------------------------------
TYPED_TEST(QuantizerTest, LookupPastTheLevelsReadsZeroInEveryTable)
{
    const auto& q = *this->quantizer;
    const TypeParam zero = 0;
    for (std::size_t k = 0; k < kLevelTableCount; ++k) {
        SCOPED_TRACE(testing::Message() << "table " << k);
        const auto& t = q.tables[k];
        // Magnitudes are unsigned, so the signed header fields are converted once here and the
        // cases below need no mixed comparisons.
        const auto knee = static_cast<std::uint32_t>(t.knee);
        const auto count = static_cast<std::uint32_t>(t.levelCount);
        const TypeParam top = t.levels[count - 1];
        // Past the levels in use the tail reads 0 (table 7 has no such tail);
        // past the storage every table reads 0 too (never table 7's top level).
        const TypeParam lastSlot = count == kLevelTableCapacity ? top : zero;

        struct Case {
            std::uint32_t magnitude;
            TypeParam expected;
        };
        // In table 0 the rows give 0, 3 at the knee, 4.26 just after it, 55105.49 at level 31, and
        // 0 from 32 on. In table 7 the rows for count - 1 and 4095 are the same lookup and expect
        // the top level, and count and 4096 coincide as the first magnitude past the storage.
        const Case cases[] = {
            {0, zero},
            {knee, static_cast<TypeParam>(knee)},
            {knee + 1, t.levels[knee + 1]},
            {count - 1, top},
            {count, zero},
            {4095, lastSlot},
            {4096, zero},
            {8190, zero},
            {codec::codeMagnitude(std::numeric_limits<std::int32_t>::min()), zero},
            {std::numeric_limits<std::uint32_t>::max(), zero},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(bitsOf(levelForMagnitude(t, c.magnitude)), bitsOf(c.expected)) << "magnitude " << c.magnitude;
        }
        // The spacing read at the largest packet magnitude stays inside too.
        EXPECT_EQ(bitsOf(levelForMagnitude(t, 8190) - levelForMagnitude(t, 8189)), bitsOf(zero));
    }
}

// The result is unsigned because the magnitude of the lowest code, 2147483648, does not fit in a
// signed 32-bit integer; negating that code as a signed value would overflow.
TEST(CodeMagnitude, IsDefinedForEverySignedCode)
{
    struct Case {
        std::int32_t code;
        std::uint32_t magnitude;
    };
    // Both signs of 1 give the same magnitude, and the last two rows cover the ends of the signed
    // range, where the results differ by one.
    constexpr Case cases[] = {
        {0, 0u},
        {1, 1u},
        {-1, 1u},
        {-255, 255u},
        {4095, 4095u},
        {-8190, 8190u},
        {std::numeric_limits<std::int32_t>::max(), 2147483647u},
        {std::numeric_limits<std::int32_t>::min(), 2147483648u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codec::codeMagnitude(c.code), c.magnitude) << "code " << c.code;
    }
}

}  // namespace
