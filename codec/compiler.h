// compiler.h - what the compiler and the target offer, asked here and nowhere else
//
// Every other file of the codec asks these names: which builtins and intrinsics exist, whether
// the processor's instruction sets can be asked at run time and compiled for function by
// function, and how a region of a file is compiled for one instruction set.
#pragma once

// GCC or Clang, with their builtins and attributes; MSVC on x64, with its intrinsics.
#if defined(__GNUC__) || defined(__clang__)
#define VORL_GNU 1
#elif defined(_MSC_VER) && defined(_M_X64)
#define VORL_MSVC_X64 1
#endif

// x86 with GCC or Clang: CPUID answers at run time, and each form of an inner loop is compiled
// for its own instruction set within one file. WebAssembly with SIMD: the whole module is
// compiled for the engine's vectors, which the SSSE3 intrinsics translate to.
#if defined(VORL_GNU) && (defined(__x86_64__) || defined(__i386__))
#define VORL_X86_FORMS 1
#elif defined(__wasm_simd128__) && defined(__SSSE3__)
#define VORL_WASM_SIMD 1
#endif

// A function inlined into its callers even where the compiler would weigh it too large: for
// an inner loop whose call would cost more than a pass of it.
#if defined(VORL_GNU)
#define VORL_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define VORL_ALWAYS_INLINE __forceinline
#else
#define VORL_ALWAYS_INLINE inline
#endif

// VORL_BEGIN_TARGET("avx2") ... VORL_END_TARGET: the functions between them are compiled for
// that instruction set (x86 with GCC or Clang only); they may run only where it is there.
#define VORL_PRAGMA(words) _Pragma(#words)
#if defined(VORL_X86_FORMS) && defined(__clang__)
#define VORL_BEGIN_TARGET(isa) \
  VORL_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define VORL_END_TARGET VORL_PRAGMA(clang attribute pop)
#elif defined(VORL_X86_FORMS)
#define VORL_BEGIN_TARGET(isa) VORL_PRAGMA(GCC push_options) VORL_PRAGMA(GCC target(isa))
#define VORL_END_TARGET VORL_PRAGMA(GCC pop_options)
#endif
