// The pseudo-random values of the data file: never seeded, so every run
// draws the same sequence and a smaller count's values are a prefix of a
// larger one's.
#ifndef ZAZOVED_SAMPLE_SOURCE_H
#define ZAZOVED_SAMPLE_SOURCE_H

#include <cstdint>

// The generator's state at process start.
constexpr std::uint32_t initial_random_state = 1;

// One step of the 32-bit linear congruential generator.
constexpr std::uint32_t next_random_state(std::uint32_t state)
{
    // unsigned long holds at least 32 bits, so the conversion back is the
    // reduction modulo 2^32 on every host.
    return static_cast<std::uint32_t>(state * 0x015A4E35UL + 1UL);
}

// The 15-bit draw a state gives: its bits 16 to 30, from 0 to 32767.
constexpr int random_of_state(std::uint32_t state)
{
    return static_cast<int>((state >> 16) & 0x7FFF);
}

// A draw scaled into [-0.5, +0.5]: 0 gives -0.5, 32767 gives +0.5.
constexpr double sample_of_random(int r)
{
    return r / 32767.0 - 0.5;
}

// Advances this process's generator and gives its next draw.
int next_random();

// The next value of the data file.
double next_sample();

#endif
