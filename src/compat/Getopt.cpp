/*
 * Hands out command-line options one per call, until -1 marks the end of the options. mIndex is
 * the current word and mChar the place in it, 0 meaning that a new word begins. Value and error
 * text last only until the next call, which clears both.
 */
#include "compat/Getopt.h"

#include <cstdio>
#include <cstring>

Getopt::Getopt(int argc, char** argv, const char* optionLetters)
    : mArgc(argc), mArgv(argv), mLetters(optionLetters) {}

int Getopt::next() {
    mValue.clear();
    mError.clear();
    if (mChar == 0) {
        if (mIndex >= mArgc || !mArgv[mIndex])
            return -1;
        const char* word = mArgv[mIndex];
        // A plain word or a lone "-" ends the options and is not consumed, whereas "--" is stepped
        // over.
        if (word[0] != '-' || word[1] == '\0')
            return -1;
        if (std::strcmp(word, "--") == 0) {
            ++mIndex;
            return -1;
        }
        if (word[1] == '-') {
            // The rest of the word is passed on unsplit: "--port=80" gives "port=80".
            mValue = word + 2;
            ++mIndex;
            return kLongOption;
        }
        mChar = 1;
    }
    const char* word = mArgv[mIndex];
    int position = mChar;
    char letter = word[mChar++];
    bool lastInWord = word[mChar] == '\0';
    int argument = mIndex;
    // For "-ab" the first call returns a and stays in the word; the second returns b and moves to
    // the next word.
    if (lastInWord) {
        ++mIndex;
        mChar = 0;
    }

    const char* known = letter == ':' ? nullptr : std::strchr(mLetters, letter);
    char buffer[96];
    if (!known) {
        std::snprintf(buffer, sizeof buffer, "Error in argument %d, char %d: option not found %c\n",
                      argument, position, letter);
        mError = buffer;
        return '?';
    }
    if (known[1] == ':') {
        // The value is the next word, whatever follows the letter in its own word.
        if (!lastInWord) {
            ++mIndex;
            mChar = 0;
        }
        if (mIndex >= mArgc || !mArgv[mIndex]) {
            std::snprintf(buffer, sizeof buffer,
                          "Error in argument %d, char %d: no argument for option %c\n", argument,
                          position, letter);
            mError = buffer;
            return '?';
        }
        // With "p:" in the letters, "-px 80" gives p the value "80" and skips the x; "-p -x" gives
        // it "-x".
        mValue = mArgv[mIndex++];
    }
    return letter;
}
