// libFuzzer target: any bytes, cut at the first NUL as an argument would be,
// must read as no count (0) or as the count a second, plainer reading finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_line.h"

// Reads the count from the digits as a string: a different route from
// parse_count's running value, so that each checks the other. Gives 0 or a
// count from 1 to 32767, so agreeing with it also bounds parse_count.
static int plain_count(const std::string& text)
{
    std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return 0;
    const bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+')
        ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    std::string digits = text.substr(at, end - at);
    digits.erase(0, digits.find_first_not_of('0'));
    if (negative || digits.empty() || digits.size() > 5)
        return 0;
    const int value = std::atoi(digits.c_str());
    return value <= 32767 ? value : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    if (parse_count(text.c_str()) != plain_count(text))
        std::abort();
    return 0;
}
