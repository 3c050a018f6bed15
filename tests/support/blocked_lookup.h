#pragma once

// A host name whose lookup hangs until released: this test program's
// getaddrinfo holds every lookup of it, and passes all others on.

#include <string>

namespace quillmar::testing {

inline const std::string blockedHost = "lookup-hangs.invalid";

// Lookups of blockedHost now held.
int blockedLookups();
// Lets every held lookup fail, and later ones fail at once.
void releaseBlockedLookups();

}  // namespace quillmar::testing
