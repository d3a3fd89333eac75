# Generates a C++ source that embeds every file of the built web UI.
# Called at build time: -DDIST=<web/dist> -DOUT=<file.cpp>
# The bytes are pulled in with the assembler's .incbin, so large assets
# (wasm, fonts, language data) cost no compile time.
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "The web UI is not built: ${DIST}/index.html is missing. "
                      "Run `make web` (or `cd web && npm run build`) first.")
endif()
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT _files)
set(_asm "")
set(_table "")
set(_decl "")
set(_i 0)
foreach(_rel IN LISTS _files)
  set(_abs "${DIST}/${_rel}")
  string(REPLACE "\\" "\\\\" _abs_esc "${_abs}")
  string(REPLACE "\"" "\\\"" _abs_esc "${_abs_esc}")
  string(REPLACE "\\" "\\\\" _rel_esc "${_rel}")
  string(REPLACE "\"" "\\\"" _rel_esc "${_rel_esc}")
  # The assembler text sits inside a C++ string literal: escape once more.
  string(REPLACE "\\" "\\\\" _abs_lit "${_abs_esc}")
  string(REPLACE "\"" "\\\"" _abs_lit "${_abs_lit}")
  string(APPEND _asm
    "__asm__(\".section .rodata\\n.balign 16\\n.globl vpos_asset_${_i}\\nvpos_asset_${_i}:\\n.incbin \\\"${_abs_lit}\\\"\\n.globl vpos_asset_${_i}_end\\nvpos_asset_${_i}_end:\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND _decl "extern \"C\" const unsigned char vpos_asset_${_i}[];\nextern \"C\" const unsigned char vpos_asset_${_i}_end[];\n")
  string(APPEND _table "  {\"${_rel_esc}\", vpos_asset_${_i}, vpos_asset_${_i}_end},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
if(_i EQUAL 0)
  set(_table "  {nullptr, nullptr, nullptr},\n")
endif()
set(_src "// Generated from the built web UI; do not edit.\n#include \"shell/assets.hpp\"\n\n${_asm}\n${_decl}\nnamespace vpos::shell {\nnamespace {\nstruct Row { const char* path; const unsigned char* begin; const unsigned char* end; };\nconst Row kRows[] = {\n${_table}};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() {\n  static const std::vector<EmbeddedAsset> assets = [] {\n    std::vector<EmbeddedAsset> v;\n    for (const Row& r : kRows) {\n      if (!r.path) continue;\n      v.push_back({r.path, std::span<const unsigned char>(r.begin, static_cast<std::size_t>(r.end - r.begin))});\n    }\n    return v;\n  }();\n  return assets;\n}\n\n}  // namespace vpos::shell\n")
file(WRITE "${OUT}.tmp" "${_src}")
# Always replace the file: an asset whose name is unchanged but whose bytes
# changed must still recompile the .incbin source.
file(RENAME "${OUT}.tmp" "${OUT}")
