// Linked into test binaries that render text. Fontconfig keeps its font caches for the life of
// the process and, called through Pango (which loads them on a thread of its own), cannot be
// torn down at a safe moment; LeakSanitizer would report them at exit. Only allocations made
// inside libfontconfig are excused.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
