#pragma once
// The one recipe of a window table fill, shared by every kernel variant: the
// eleven combinations of four values a, b, c, d (slots 1, 2, 4, 8), each
// from two already known ones. Always inlined, so each variant gets it in
// its own registers.

namespace recovery::kernel_detail {

template <class V, class Store>
[[gnu::always_inline]] inline void storeCombinations(V a, V b, V c, V d, Store store)
{
    const V ab = a ^ b;
    const V ac = a ^ c;
    const V bc = b ^ c;
    const V abc = ab ^ c;
    store(3, ab);
    store(5, ac);
    store(6, bc);
    store(7, abc);
    store(9, a ^ d);
    store(10, b ^ d);
    store(11, ab ^ d);
    store(12, c ^ d);
    store(13, ac ^ d);
    store(14, bc ^ d);
    store(15, abc ^ d);
}

} // namespace recovery::kernel_detail
