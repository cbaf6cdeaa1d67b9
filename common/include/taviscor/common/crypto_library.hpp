#pragma once
// The crypto library for the whole life of the process.

namespace taviscor::common {

// Keeps the crypto library's state until the process is gone: by default it
// frees its tables in an exit handler, while tasks of a runtime that outlives
// main may still hash or speak TLS. Call once, early in main.
void keep_crypto_library_until_exit();

}  // namespace taviscor::common
