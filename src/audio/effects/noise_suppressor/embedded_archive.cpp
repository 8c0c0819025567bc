/*
 * Gives out the bytes of the model archive the assembler placed between two labels in read-only
 * data, or an empty span when TAVRIN_DFN3_ARCHIVE_FILE is undefined.
 */
#include "audio/effects/noise_suppressor/model_archive.h"

#if defined(TAVRIN_DFN3_ARCHIVE_FILE)
// The archive's bytes, placed in the program by the assembler.
asm(".section .rodata\n"
    ".balign 16\n"
    "tavrin_dfn3_archive_begin:\n"
    ".incbin \"" TAVRIN_DFN3_ARCHIVE_FILE
    "\"\n"
    "tavrin_dfn3_archive_end:\n"
    ".previous\n");
// Declared as arrays, so each name yields its label's address and no stored pointer is read.
extern "C" const std::byte tavrin_dfn3_archive_begin[];
extern "C" const std::byte tavrin_dfn3_archive_end[];
#endif

namespace tavrin::audio::effects::noise_suppressor {

std::span<const std::byte> embedded_model_archive() noexcept {
#if defined(TAVRIN_DFN3_ARCHIVE_FILE)
  return {tavrin_dfn3_archive_begin, tavrin_dfn3_archive_end};
#else
  return {};
#endif
}

}  // namespace tavrin::audio::effects::noise_suppressor
