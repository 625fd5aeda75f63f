#include <string>

#include <gtest/gtest.h>

#include "sha256.h"

// Published digests: FIPS 180-4's examples and the empty message. The
// 56-byte text is the one whose padding takes a second block.
TEST(sha256_hex, matches_published_digests)
{
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha256_hex(c.message), c.digest)
            << c.message.size() << "-byte message";
}
