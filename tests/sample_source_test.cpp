/*
 * Pins the generator chain: next_random_state steps a 32-bit state, random_of_state takes a draw
 * from 0 to 32767 from it, and sample_of_random maps that draw into the range from -0.5 to 0.5.
 * The tests fix the first ten draws of a run, the wrap of the state, and the sign and range of
 * every value.
 */
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "sample_source.h"

static std::string printed(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

TEST(sample_source, first_ten_draws_of_a_run)
{
    const struct {
        int random;
        const char* value;
    } draws[] = {
        {346, "-0.489441"},  {130, "-0.496033"},   {10982, "-0.164846"},
        {1090, "-0.466735"}, {11656, "-0.144276"}, {7117, "-0.282800"},
        {17595, "0.036973"}, {6415, "-0.304224"},  {22948, "0.200339"},
        {31126, "0.449919"},
    };
    // Each draw steps the state first, so the table's first entry comes from one step past
    // initial_random_state.
    std::uint32_t state = initial_random_state;
    for (const auto& draw : draws) {
        state = next_random_state(state);
        const int r = random_of_state(state);
        EXPECT_EQ(r, draw.random);
        EXPECT_EQ(printed(sample_of_random(r)), draw.value);
    }
}

TEST(sample_source, state_wraps_modulo_2_to_the_32)
{
    // The step must drop the carry out of bit 31 on hosts with wider longs.
    EXPECT_EQ(next_random_state(0xFFFFFFFFu), 0xFEA5B1CCu);
    EXPECT_EQ(random_of_state(0xFFFFFFFFu), 32767);
    EXPECT_EQ(random_of_state(0x8000FFFFu), 0);
}

TEST(sample_source, values_span_minus_to_plus_one_half_and_are_never_zero)
{
    EXPECT_EQ(sample_of_random(0), -0.5);
    EXPECT_EQ(sample_of_random(32767), 0.5);
    // The two middle draws land just either side of zero, never on it.
    EXPECT_EQ(printed(sample_of_random(16383)), "-0.000015");
    EXPECT_EQ(printed(sample_of_random(16384)), "0.000015");
    for (int r = 0; r <= 32767; ++r) {
        const double value = sample_of_random(r);
        ASSERT_TRUE(value >= -0.5 && value <= 0.5 && value != 0) << r;
    }
}
