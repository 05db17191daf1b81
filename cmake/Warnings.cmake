# Project-wide compiler flags: warnings for everything we compile, optionally fatal,
# and the sanitizer build the test command uses.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
if(TELVANE_WERROR)
    add_compile_options(-Werror)
endif()

if(TELVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Helper: a QtTest executable registered with CTest.
#   telvane_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
function(telvane_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # intercept_tls_get_addr=0: GCC 12's sanitizer runtime takes a dynamic TLS block
    # that happens to start 16 bytes into a page for a pre-2.25 glibc header and reads
    # the words before it; the leak check's tracer then dies on the way out ("Tracer
    # caught signal 11") after every test has passed. Firebird's engine is loaded with
    # dlopen and keeps dynamic TLS in each of its threads, so we meet it by chance.
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};TELVANE_BINARY_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=intercept_tls_get_addr=0;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0:intercept_tls_get_addr=0")
    if(T_LABELS)
        set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
