// SHA-256, so that a test can pin a whole file by a published digest.
#ifndef ZAZOVED_SHA256_H
#define ZAZOVED_SHA256_H

#include <string>

// The digest of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

#endif
