#pragma once

// The small routines shared across the program: text and address cutting,
// percent-decoding, size/speed/duration texts, file queries, date arithmetic,
// bit sets, one-shot INI access and regular expressions.

#include "sources/BitFunc.h"
#include "sources/DateFunc.h"
#include "sources/FileFunc.h"
#include "sources/FormatFunc.h"
#include "sources/IniFunc.h"
#include "sources/RegexFunc.h"
#include "sources/TextFunc.h"
#include "sources/UrlFunc.h"
