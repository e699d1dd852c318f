#include "engine/supervisor_image.h"

// The build passes the path of the freshly linked supervisor; the assembler copies its bytes in.
#ifndef VRK_SUPERVISOR_PATH
#error "VRK_SUPERVISOR_PATH must name the built supervisor program"
#endif

asm(".pushsection .rodata.vrk_supervisor, \"a\"\n"
    ".balign 16\n"
    ".hidden vrk_supervisor_image_begin\n"
    ".globl vrk_supervisor_image_begin\n"
    "vrk_supervisor_image_begin:\n"
    ".incbin \"" VRK_SUPERVISOR_PATH "\"\n"
    ".hidden vrk_supervisor_image_end\n"
    ".globl vrk_supervisor_image_end\n"
    "vrk_supervisor_image_end:\n"
    ".popsection\n");

extern "C" const char vrk_supervisor_image_begin[];
extern "C" const char vrk_supervisor_image_end[];

namespace vrk::engine {

std::string_view SupervisorImage() {
  return std::string_view(vrk_supervisor_image_begin,
                          static_cast<size_t>(vrk_supervisor_image_end - vrk_supervisor_image_begin));
}

}  // namespace vrk::engine
