# cmake -DOBJDUMP=<objdump> -DDIR=<build dir> -P check-imports.cmake
# Fails when a Windows program of the build imports a DLL that is not part of
# Windows itself: the programs are handed out as single files.
if(NOT OBJDUMP OR NOT DIR)
  message(FATAL_ERROR "OBJDUMP and DIR must be set")
endif()

set(system_dlls
  kernel32.dll kernelbase.dll ntdll.dll msvcrt.dll ucrtbase.dll advapi32.dll user32.dll
  shell32.dll bcrypt.dll bcryptprimitives.dll ws2_32.dll userenv.dll ole32.dll authz.dll)

file(GLOB_RECURSE programs LIST_DIRECTORIES false "${DIR}/*.exe")
list(FILTER programs EXCLUDE REGEX "/CMakeFiles/")
if(NOT programs)
  message(FATAL_ERROR "no .exe found under ${DIR}")
endif()

set(failed FALSE)
foreach(program IN LISTS programs)
  execute_process(COMMAND "${OBJDUMP}" -p "${program}"
                  OUTPUT_VARIABLE dump RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${OBJDUMP} failed on ${program}")
    set(failed TRUE)
    continue()
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  set(dlls "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND dlls "${dll}")
    if(dll MATCHES "^api-ms-win-")
      continue()
    endif()
    list(FIND system_dlls "${dll}" known)
    if(known EQUAL -1)
      message(SEND_ERROR "${program} imports ${dll}, which is not a Windows system DLL")
      set(failed TRUE)
    endif()
  endforeach()
  list(JOIN dlls ", " shown)
  get_filename_component(name "${program}" NAME)
  message(STATUS "${name}: ${shown}")
endforeach()
if(failed)
  message(FATAL_ERROR "programs with imports from outside Windows")
endif()
