/*
 * Installing a hook swaps a shared pointer under the mutex; translating copies that pointer under
 * the same mutex and calls the hook unlocked, so a replaced hook stays alive until its running
 * calls end.
 */
#include <util/translation.h>

#include <memory>
#include <mutex>

namespace {
std::mutex g_translation_mutex;
std::shared_ptr<const util::TranslateFn> g_translation_hook;
} // namespace

void SetTranslationHook(util::TranslateFn fn)
{
    std::shared_ptr<const util::TranslateFn> hook;
    if (fn) hook = std::make_shared<const util::TranslateFn>(std::move(fn));
    std::lock_guard lock{g_translation_mutex};
    g_translation_hook = std::move(hook);
}

std::string TranslateLiteral(const char* literal)
{
    std::shared_ptr<const util::TranslateFn> hook;
    {
        std::lock_guard lock{g_translation_mutex};
        hook = g_translation_hook;
    }
    if (!hook) return literal;
    return (*hook)(literal);
}
