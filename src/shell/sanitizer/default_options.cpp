// Sanitizer builds only: the desktop program's default sanitizer options, so a manual run and
// the system tests see the same suppressions (a sanitizer variable in the environment still
// overrides them key by key).
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" QUILLMAR_UBSAN_SUPPRESSIONS;
}
