// Random bearer secrets of the store: register credentials and cashier
// session tokens. 32 bytes of the OS's cryptographic random source as 64
// lower-case hexadecimal characters. The random source failing is fatal (no
// token may ever be made from anything weaker).
#pragma once

#include <string>

namespace vpos {

std::string new_random_token();

}  // namespace vpos
