// Whether the tests run in the build of scripts/sanitize (AddressSanitizer and
// UndefinedBehaviorSanitizer), whose run time changes what a few steps measure: it needs
// descriptors of its own, and it holds on to freed memory.
#pragma once

namespace kavro::testing {

#ifdef KAVRO_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Why the sanitized build skips a step that runs the process out of descriptors: the sanitizers'
// run time opens descriptors while the program runs (UndefinedBehaviorSanitizer reads an object's
// type through a pipe before it trusts it, and a report is written to a file of its own), so in a
// flood their own checks fail and report the program's sound objects as of no type.
inline constexpr const char* kNoDescriptorFloodHere =
    "the sanitizers' own checks need descriptors: the descriptor flood runs in the plain build only";

// Why the sanitized build does not bound a step's memory: AddressSanitizer keeps freed memory in
// quarantine, and the process's resident memory then measures the sanitizer, not the program.
inline constexpr const char* kNoMemoryBoundHere =
    "AddressSanitizer holds freed memory in quarantine: memory bounds are checked in the plain build only";

}  // namespace kavro::testing
