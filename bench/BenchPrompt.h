#pragma once

#include "ScriptedPrompt.h"

#include <cstdio>

// Every question answered Yes, every other box with its only button; a warning or an
// error is printed, as a bench run has nobody to read its boxes.
inline void answerYesAndReport(ScriptedPrompt& prompt)
{
    prompt.onCall = [&prompt](const ScriptedPrompt::Call& call) {
        if (call.kind == QLatin1String("question"))
            prompt.answerButton(QMessageBox::Yes);
        else if (call.kind == QLatin1String("critical") || call.kind == QLatin1String("warning"))
            std::fprintf(stderr, "%s: %s\n", qPrintable(call.title), qPrintable(call.text));
    };
}
