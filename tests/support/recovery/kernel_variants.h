#pragma once
// Runs a test once for every XOR kernel variant: the fixture switches the
// decoder to the variant for the test and back afterwards, and skips the
// variants this processor cannot run.
#include "recovery/xor_kernels.h"

#include <gtest/gtest.h>

#include <string>

namespace recovery::test {

class KernelVariantTest : public testing::TestWithParam<XorKernelVariant> {
protected:
    void SetUp() override
    {
        previous_ = activeXorKernelVariant();
        if (!selectXorKernelVariant(GetParam())) {
            GTEST_SKIP() << "this processor cannot run the variant";
        }
    }
    void TearDown() override { (void)selectXorKernelVariant(previous_); }

private:
    XorKernelVariant previous_ = XorKernelVariant::Portable;
};

inline std::string kernelVariantName(const testing::TestParamInfo<XorKernelVariant>& info)
{
    switch (info.param) {
    case XorKernelVariant::Portable: return "Portable";
    case XorKernelVariant::Avx2: return "Avx2";
    case XorKernelVariant::Avx512: return "Avx512";
    }
    return "Unknown";
}

} // namespace recovery::test

// Instantiates the TEST_P tests of a fixture derived from KernelVariantTest
// once per variant.
#define QUILL_FOR_EVERY_KERNEL_VARIANT(Fixture)                                                                       \
    INSTANTIATE_TEST_SUITE_P(Kernels, Fixture,                                                                         \
                             testing::Values(::recovery::XorKernelVariant::Portable,                                  \
                                             ::recovery::XorKernelVariant::Avx2,                                      \
                                             ::recovery::XorKernelVariant::Avx512),                                   \
                             ::recovery::test::kernelVariantName)
