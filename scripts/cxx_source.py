"""Reading C++ source without a compiler, for the checks under scripts/: a file's tokens
(comments and preprocessor lines dropped) with their lines and bracket pairs, what a
brace opens (a braced initialiser, a block, a lambda's or a function's body, a class or
namespace), and the full expression around a token.

It knows the shapes this tree writes, not the language's grammar: a template argument
list is told from a comparison by its brackets balancing, and a declaration from an
expression by a type followed by a name.
"""
import re

TOKEN = re.compile(r'''
  (?P<ws>\s+)
| (?P<comment>//[^\n]*|/\*.*?\*/)
| (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
| (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
| (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
| (?P<num>\.?\d(?:[eEpP][+-]|[\w.'])*)
| (?P<id>[A-Za-z_]\w*)
| (?P<op>::|->\*?|\.\.\.|<<=|>>=|<=>|&&|\|\||\+\+|--|<<|[-+*/%&|^!=<>]=|[][(){};,.?:~!<>=+\-*/%&|^#@\\])
''', re.X | re.S)
DIRECTIVE = re.compile(r'[ \t]*#')

OPEN = {'(': ')', '[': ']', '{': '}'}
CLOSE = {')': '(', ']': '[', '}': '{'}
CONTROL = ('if', 'while', 'for', 'switch')
KEYWORDS = {
    'return', 'co_return', 'co_await', 'co_yield', 'throw', 'delete', 'goto', 'case', 'else',
    'do', 'break', 'continue', 'using', 'typedef', 'if', 'for', 'while', 'switch', 'try',
    'catch', 'default', 'new', 'sizeof', 'alignof', 'decltype', 'static_assert', 'namespace',
    'operator', 'template', 'typename', 'public', 'private', 'protected', 'friend', 'requires',
}
QUALIFIERS = {'const', 'constexpr', 'consteval', 'constinit', 'static', 'volatile', 'thread_local',
              'mutable', 'inline', 'extern', 'register'}
FUNCTION_SUFFIXES = {'mutable', 'noexcept', 'constexpr', 'consteval', 'const', 'override', 'final',
                     'volatile', '&', '&&', 'static'}


class Source:
    """One file's tokens (comments and preprocessor lines dropped) and its bracket pairs."""

    def __init__(self, path, text):
        self.path = path
        self.text = text
        self.kind, self.value, self.line = [], [], []
        self._tokenize(text)
        self.pair = {}
        stack = []
        for i, v in enumerate(self.value):
            if self.kind[i] != 'op':
                continue
            if v in OPEN:
                stack.append(i)
            elif v in CLOSE and stack and self.value[stack[-1]] == CLOSE[v]:
                o = stack.pop()
                self.pair[o] = i
                self.pair[i] = o
        self.n = len(self.value)

    def _tokenize(self, text):
        pos, line, start_of_line, n = 0, 1, True, len(text)
        while pos < n:
            if start_of_line and DIRECTIVE.match(text, pos):
                end = pos
                while True:
                    nl = text.find('\n', end)
                    if nl == -1:
                        end = n
                        break
                    if text[nl - 1] == '\\':
                        end = nl + 1
                        continue
                    end = nl
                    break
                line += text.count('\n', pos, end)
                pos = end
                continue
            m = TOKEN.match(text, pos)
            if not m:
                value, kind = text[pos], 'op'
                end = pos + 1
            else:
                value, kind, end = m.group(0), m.lastgroup, m.end()
            if kind in ('ws', 'comment'):
                if '\n' in value:
                    start_of_line = True
            else:
                start_of_line = False
                self.kind.append('str' if kind in ('raw', 'delim') else kind)
                self.value.append(value)
                self.line.append(line)
            line += value.count('\n')
            pos = end

    def v(self, i):
        return self.value[i] if 0 <= i < self.n else ''

    def angle_back(self, i):
        """From a '>' at i, the index of its '<' (or i when it is not a template's)."""
        depth = 0
        j = i
        while j >= 0:
            v = self.value[j]
            if v in (')', ']', '}'):
                j = self.pair.get(j, j) - 1
                continue
            if v == '>':
                depth += 1
            elif v == '>>':
                depth += 2
            elif v == '<':
                depth -= 1
                if depth == 0:
                    return j
            elif v in (';', '{', '}', '(', '&&', '||'):
                return i
            j -= 1
        return i

    def angle_forward(self, i):
        """From a '<' at i, the index of its '>'."""
        depth = 0
        j = i
        while j < self.n:
            v = self.value[j]
            if v in OPEN:
                j = self.pair.get(j, j) + 1
                continue
            if v == '<':
                depth += 1
            elif v == '>':
                depth -= 1
            elif v == '>>':
                depth -= 2
            elif v in (';', '{', '}'):
                return j
            if depth <= 0:
                return j
            j += 1
        return j


# ---- What a brace opens ---------------------------------------------------------------

def skip_suffixes_back(src, k):
    """From k, back over what may stand between a parameter list and a body."""
    while k >= 0:
        v = src.v(k)
        if v in FUNCTION_SUFFIXES:
            k -= 1
        elif v == ')' and src.v(src.pair.get(k, k) - 1) in ('noexcept', 'requires'):
            k = src.pair[k] - 2
        elif v == ']' and src.v(k - 1) == ']' and src.v(src.pair.get(k - 1, 0) - 1) == '[':
            k = src.pair[k - 1] - 2  # an attribute
        else:
            return k
    return k


def trailing_return_back(src, k):
    """When k ends '-> Type', the index before '->'; else None."""
    j = k
    while j >= 0:
        v = src.v(j)
        if v == '>':
            o = src.angle_back(j)
            if o == j:
                return None
            j = o - 1
            continue
        if src.kind[j] == 'id' or v in ('::', '*', '&', '&&'):
            j -= 1
            continue
        break
    if j < k and src.v(j) == '->':
        return j - 1
    return None


def brace_kind(src, j):
    """What the '{' at j opens: 'init', 'block', 'lambda', 'function' or 'scope'."""
    prev = src.v(j - 1)
    if j == 0 or prev in (';', '{', '}', 'else', 'do', 'try', ':'):
        return 'block'
    k = skip_suffixes_back(src, j - 1)
    back = trailing_return_back(src, k)
    if back is not None:
        k = skip_suffixes_back(src, back)
    moved = k != j - 1
    if src.v(k) == ']':
        return 'lambda'
    if src.v(k) == ')':
        o = src.pair.get(k, k)
        before = src.v(o - 1)
        if before == ']' or (before == '>' and src.v(src.angle_back(o - 1) - 1) == ']'):
            return 'lambda'
        if not moved and (before in CONTROL or before == 'catch' or
                          (before == 'constexpr' and src.v(o - 2) == 'if')):
            return 'block'
        return 'function'
    if moved:
        return 'function'
    # 'Type {', 'name {', 'struct Name : Base {', 'namespace x {'
    i = j - 1
    while i >= 0 and (src.kind[i] in ('id', 'str') or src.v(i) in ('::', '<', '>', ',', '*', '&', ':',
                                                                   'public', 'private', 'protected')):
        if src.v(i) in ('struct', 'class', 'union', 'enum', 'namespace', 'extern'):
            return 'scope'
        if src.v(i) == '>':
            o = src.angle_back(i)
            if o != i:
                i = o - 1
                continue
        if src.v(i) in ('<', ',', ':') or src.kind[i] == 'str':
            break
        i -= 1
    return 'init'


# ---- The full expression of a co_await ------------------------------------------------

def expression_of(src, i):
    """(start, end, kind) of the full expression holding the co_await at i; kind is the
    keyword whose condition it is, or 'statement'."""
    j = i - 1
    while j >= 0:
        v = src.value[j]
        if src.kind[j] == 'op':
            if v in (')', ']'):
                j = src.pair.get(j, j) - 1
                continue
            if v == '}':
                opener = src.pair.get(j, j)
                if brace_kind(src, opener) in ('init', 'lambda'):
                    j = opener - 1
                    continue
                break
            if v == ';':
                break
            if v == '{':
                if brace_kind(src, j) == 'init':
                    j -= 1
                    continue
                break
            if v == '(':
                before = src.v(j - 1)
                if before in CONTROL or (before == 'constexpr' and src.v(j - 2) == 'if'):
                    return j + 1, src.pair.get(j, src.n) - 1, 'if' if before == 'constexpr' else before
        elif v in ('case', 'default', 'else', 'do') or (v in ('public', 'private', 'protected') and
                                                         src.v(j + 1) == ':'):
            break
        j -= 1
    start = j + 1
    k = i
    while k < src.n:
        v = src.value[k]
        if src.kind[k] == 'op':
            if v in OPEN and k in src.pair:
                k = src.pair[k] + 1
                continue
            if v == ';' or v in CLOSE:
                return start, k - 1, 'statement'
        k += 1
    return start, src.n - 1, 'statement'


def own_tokens(src, start, end):
    """The indices start..end outside the bodies of lambdas (and functions) inside."""
    k = start
    while k <= end:
        if src.value[k] == '{' and brace_kind(src, k) in ('lambda', 'function'):
            k = src.pair.get(k, end) + 1
            continue
        yield k
        k += 1


def split_tokens(tokens):
    """A token list split at its top-level commas."""
    parts, depth, current = [], 0, []
    for t in tokens:
        if t in ('<', '(', '[', '{'):
            depth += 1
        elif t in ('>', ')', ']', '}'):
            depth -= 1
        elif t == '>>':
            depth -= 2
        if t == ',' and depth == 0:
            parts.append(current)
            current = []
        else:
            current.append(t)
    parts.append(current)
    return parts


def split_top(src, start, end):
    """[(start, end)] of the comma-separated parts of src[start..end] (angles counted)."""
    parts = []
    depth = 0
    k = start
    first = start
    while k <= end:
        v = src.value[k]
        if v in OPEN and k in src.pair:
            k = src.pair[k] + 1
            continue
        if v == '<':
            depth += 1
        elif v == '>' and depth:
            depth -= 1
        elif v == '>>' and depth:
            depth = max(0, depth - 2)
        elif v == ',' and depth == 0:
            parts.append((first, k - 1))
            first = k + 1
        k += 1
    if first <= end:
        parts.append((first, end))
    return parts
