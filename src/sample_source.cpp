/*
 * Holds the process's single generator state; each call advances it once, then derives the draw.
 */
#include "sample_source.h"

static std::uint32_t random_state = initial_random_state;

int next_random()
{
    random_state = next_random_state(random_state);
    return random_of_state(random_state);
}

double next_sample()
{
    return sample_of_random(next_random());
}
