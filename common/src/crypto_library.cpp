/*
 * Initialises OpenSSL without its atexit cleanup; call before any other OpenSSL use.
 */
#include "taviscor/common/crypto_library.hpp"

#include <openssl/crypto.h>

namespace taviscor::common {

void keep_crypto_library_until_exit() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace taviscor::common
