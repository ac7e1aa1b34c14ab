/* Duktape options of kestrun's build, added where duk_config.h invites overrides (see
 * cmake/duktape.cmake). Only options that leave the set of built-in objects as Debian's
 * amalgamation generated it can be changed here (the others need Duktape's configure.py): the
 * features below a PAC script never uses, and fast paths whose results the general code gives
 * too. They keep each macOS slice within its size budget. */
#undef DUK_USE_JX /* Duktape's own JSON dialects */
#undef DUK_USE_JC
#undef DUK_USE_BYTECODE_DUMP_SUPPORT
#undef DUK_USE_CBOR_SUPPORT
#undef DUK_USE_BASE64_SUPPORT /* Duktape.enc / Duktape.dec */
#undef DUK_USE_HEX_SUPPORT
#undef DUK_USE_BASE64_FASTPATH
#undef DUK_USE_HEX_FASTPATH
#undef DUK_USE_JSON_DECNUMBER_FASTPATH
#undef DUK_USE_JSON_DECSTRING_FASTPATH
#undef DUK_USE_JSON_EATWHITE_FASTPATH
#undef DUK_USE_JSON_QUOTESTRING_FASTPATH
#undef DUK_USE_ARRAY_FASTPATH
#undef DUK_USE_ARRAY_PROP_FASTPATH
/* The smaller of two ways wherever Duktape has both (the executor among them). */
#define DUK_USE_PREFER_SIZE
#define DUK_USE_EXEC_PREFER_SIZE
/* Errors raised inside the engine name their source file: the file's name alone, not the
 * build tree's path (the macOS binaries must not carry the build machine's paths). */
#undef DUK_FILE_MACRO
#define DUK_FILE_MACRO "duktape.c"
