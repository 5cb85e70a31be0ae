// Reads arbitrary bytes as yo text. Whatever tree comes out and can be
// written must read back the same from its written form.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

namespace {

bool same(const yo *a, const yo *b)
{
    if (a->type != b->type)
        return false;
    if (a->type == YO_STRING)
        return strcmp(a->string ? a->string : "", b->string ? b->string : "") == 0;
    cl_list2_element *x = cl_list2_first(a->list), *y = cl_list2_first(b->list);
    for (; x && y; x = cl_list2_next(x), y = cl_list2_next(y)) {
        if (a->type == YO_LIST) {
            if (!same(static_cast<yo *>(x->data), static_cast<yo *>(y->data)))
                return false;
        } else {
            auto *ex = static_cast<yo_map_entry *>(x->data), *ey = static_cast<yo_map_entry *>(y->data);
            if (strcmp(ex->name, ey->name) != 0 || !same(ex->node, ey->node))
                return false;
        }
    }
    return x == nullptr && y == nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    yo *tree = yo_unserialize(text.c_str(), text.size() + 1);
    if (tree == nullptr)
        return 0;
    size_t len = 0;
    char *out = yo_serialize(tree, &len);
    if (out != nullptr) {
        yo *again = yo_unserialize(out, len);
        if (again == nullptr || !same(tree, again))
            abort();
        yo_delete(&again);
        hm_free(out);
    }
    yo_delete(&tree);
    return 0;
}
