#pragma once
// The one recipe of a window table fill, shared by every kernel variant: the
// eleven combinations of four values a, b, c, d (slots 1, 2, 4, 8), each
// from two already known ones, handed to STORE(slot, value). A macro, not a
// function, so that each variant's vector values stay inside its own
// target-specific function (passing them to a plain function would change
// the calling convention).
#define QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, STORE)                                                            \
    do {                                                                                                               \
        const auto ab_ = (a) ^ (b);                                                                                    \
        const auto ac_ = (a) ^ (c);                                                                                    \
        const auto bc_ = (b) ^ (c);                                                                                    \
        const auto abc_ = ab_ ^ (c);                                                                                   \
        STORE(3, ab_);                                                                                                 \
        STORE(5, ac_);                                                                                                 \
        STORE(6, bc_);                                                                                                 \
        STORE(7, abc_);                                                                                                \
        STORE(9, (a) ^ (d));                                                                                           \
        STORE(10, (b) ^ (d));                                                                                          \
        STORE(11, ab_ ^ (d));                                                                                          \
        STORE(12, (c) ^ (d));                                                                                          \
        STORE(13, ac_ ^ (d));                                                                                          \
        STORE(14, bc_ ^ (d));                                                                                          \
        STORE(15, abc_ ^ (d));                                                                                         \
    } while (false)
