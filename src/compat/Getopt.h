#pragma once

#include <string>

// The command-line option reader of the server main function. Options are single letters
// after "-"; a letter that takes a value takes the next word (never the rest of its own word).
// The options end at a word that does not begin with "-", at "-" alone and at "--". A word of
// "--" and a name ("--help") is a long option: next() gives kLongOption and the name as value().
class Getopt {
public:
    static constexpr int kLongOption = 256;

    // optionLetters lists the letters; a letter followed by ':' takes a value.
    Getopt(int argc, char** argv, const char* optionLetters);

    // The next option letter, or kLongOption; -1 at the end of the options, '?' after an error
    // (the error line is in error()).
    int next();

    // The value of the last option that takes one; the name of a long option.
    const std::string& value() const noexcept { return mValue; }
    // "Error in argument %d, char %d: option not found %c\n" or "... no argument for option %c\n".
    const std::string& error() const noexcept { return mError; }
    // Index of the first word after the options.
    int index() const noexcept { return mIndex; }

private:
    int mArgc;
    char** mArgv;
    const char* mLetters;
    int mIndex = 1; // the word being read
    int mChar = 0;  // position in that word, 0 = not started
    std::string mValue;
    std::string mError;
};
