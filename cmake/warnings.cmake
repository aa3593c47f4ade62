# Compile settings shared by every target of ours.
add_library(canhub_warnings INTERFACE)
target_compile_options(canhub_warnings INTERFACE -Wall -Wextra)

# The library and the virtual adapter use neither exceptions nor RTTI, and must not pull in
# the C++ runtime DLLs on Windows.
add_library(canhub_plain INTERFACE)
target_compile_options(canhub_plain INTERFACE -fno-exceptions -fno-rtti)
if(WIN32)
  # libgcc, libstdc++ and winpthread are linked in, so the DLLs import only KERNEL32 and the
  # C runtime (and canhub.dll the vendor library).
  target_link_options(canhub_plain INTERFACE -static -static-libgcc -static-libstdc++)
endif()
if(CANHUB_CHECKED)
  target_compile_definitions(canhub_warnings INTERFACE CANHUB_CHECKED=1)
endif()
