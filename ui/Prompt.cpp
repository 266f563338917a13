/*
 * Keeps one process-wide prompt pointer, with a QtPrompt built on first use standing in when none
 * is installed.
 */
#include "Prompt.h"

#include "QtPrompt.h"

namespace {

Prompt* installedPrompt = nullptr;

Prompt* defaultPrompt()
{
    static QtPrompt prompt;
    return &prompt;
}

} // namespace

Prompt::~Prompt()
{
    // Otherwise current() would return a dangling pointer; destroying a prompt that is not
    // installed changes nothing.
    if (installedPrompt == this)
        installedPrompt = nullptr;
}

Prompt* Prompt::current()
{
    return installedPrompt ? installedPrompt : defaultPrompt();
}

void Prompt::setCurrent(Prompt* prompt)
{
    installedPrompt = prompt;
}
