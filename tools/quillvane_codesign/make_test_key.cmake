# Makes the key pair of the test-signed helper: the secret stays in the build tree, the
# public key becomes the helper's configured key. Run as: cmake -DTOOL=.. -DDIR=.. -P this
file(MAKE_DIRECTORY ${DIR})
file(REMOVE ${DIR}/secret.key)
execute_process(COMMAND ${TOOL} keygen ${DIR}/secret.key
  OUTPUT_VARIABLE public_key RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "quillvane_codesign keygen failed")
endif()
file(WRITE ${DIR}/test_signing_key.cpp
  "// Generated: the public key of the test-signed helper.\n"
  "#include <string_view>\n"
  "namespace quillvane_platform_macos::code_signing {\n"
  "std::string_view configured_public_key_hex() { return \"${public_key}\"; }\n"
  "}\n")
