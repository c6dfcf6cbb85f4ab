# Writes the build-information header: the project's version and, when the
# sources are a git checkout, the revision they were built from (with
# "-dirty" when they differ from it). Run at every build by the target
# transcoder_build_info; configure_file rewrites the header only when its
# text changes, so an unchanged revision rebuilds nothing.
# Inputs: SOURCE_DIR, INPUT, OUTPUT, VERSION.
set(GIT_REVISION "")
find_program(GIT_TOOL git)
if(GIT_TOOL AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_TOOL}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rev_status ERROR_QUIET)
  if(NOT rev_status EQUAL 0)
    set(GIT_REVISION "")
  else()
    execute_process(COMMAND "${GIT_TOOL}" -C "${SOURCE_DIR}" diff-index --quiet HEAD --
                    RESULT_VARIABLE dirty_status ERROR_QUIET)
    if(NOT dirty_status EQUAL 0)
      string(APPEND GIT_REVISION "-dirty")
    endif()
  endif()
endif()
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
