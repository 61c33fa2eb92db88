# End-to-end cases: every folder below CASES_DIR is one case, run by tests/run_case.sh
# against the built PROGRAM (all programs sit in ${CMAKE_BINARY_DIR}/bin) in a scratch
# directory and compared byte for byte.
function(add_e2e_cases program cases_dir)
  file(GLOB cases LIST_DIRECTORIES true CONFIGURE_DEPENDS "${cases_dir}/*")
  foreach(case ${cases})
    if(IS_DIRECTORY ${case})
      get_filename_component(name ${case} NAME)
      add_test(NAME e2e.${program}.${name}
               COMMAND bash ${PROJECT_SOURCE_DIR}/tests/run_case.sh
                       ${CMAKE_BINARY_DIR}/bin ${program} ${case})
    endif()
  endforeach()
endfunction()
