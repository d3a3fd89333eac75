# vorthane_command_policy_text(<command_policy.json> <include dir>) writes the
# store's command policy table as a C++ string literal,
# <include dir>/store_service/policy/command_policy_text.inc, for
# store_operation() (src/store_service/policy/operation_names.hpp), so that an
# operation name C++ code spells out is checked while it compiles. Written
# again whenever the table changes: the change reruns the configure. Used by
# the main build and by the fuzz build, which compiles the same sources.
function(vorthane_command_policy_text policy include_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${policy})
  file(READ ${policy} _policy_text)
  file(CONFIGURE OUTPUT ${include_dir}/store_service/policy/command_policy_text.inc
    CONTENT "R\"vpos_policy(@_policy_text@)vpos_policy\"\n" @ONLY)
endfunction()
