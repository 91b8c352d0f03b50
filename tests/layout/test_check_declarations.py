"""The declaration checker over tiny source trees: what it accepts and the breaches it names."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import check_declarations as check  # noqa: E402

WIDGET_H = """#pragma once
{above}class Widget {{
public:
    Widget();
    ~Widget();
    int size() const;{trailing}
    bool operator==(const Widget &other) const;
    operator bool() const;
    struct Part {{
        void mend();
    }};
    int inlined() const {{ return 1; }}
    void (*callback)(int) = nullptr;
    virtual void hook() = 0;
    Widget &operator=(const Widget &) = delete;
    template <typename T> T as() const;
}};

template <typename T> T Widget::as() const {{ return T(); }}
"""

WIDGET_CPP = """#include "widget.h"
Widget::Widget() {}
Widget::~Widget() {}
bool Widget::operator==(const Widget &) const { return true; }
Widget::operator bool() const { return true; }
void Widget::Part::mend() {}
"""

SIZE = 'int Widget::size() const { return 0; }\n'


def run(tmp_path, capsys, files):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    status = check.main(str(tmp_path))
    return status, capsys.readouterr().out.splitlines()[:-1]


def widget(above='', trailing='', size_in='widget.cpp'):
    files = {'widget.h': WIDGET_H.format(above=above, trailing=trailing), 'widget.cpp': WIDGET_CPP,
             'other.cpp': '#include "widget.h"\n'}
    if size_in:
        files[size_in] += SIZE
    return files


@pytest.mark.parametrize('files, breaches', [
    pytest.param(widget(), [], id='members-beside-their-header'),
    pytest.param(widget(size_in='other.cpp'),
                 ['other.cpp:2: Widget::size is defined here but its class is declared in widget.h, '
                  'which does not say so'], id='member-in-another-source'),
    pytest.param(widget(above='// Members defined in other.cpp.\n', size_in='other.cpp'), [],
                 id='class-comment-names-the-source'),
    pytest.param(widget(trailing='  // Defined in other.cpp.', size_in='other.cpp'), [],
                 id='member-comment-names-the-source'),
    pytest.param(widget(trailing='  // Defined in third.cpp and fourth.cpp.', size_in='other.cpp'),
                 ['other.cpp:2: Widget::size is defined here but its class is declared in widget.h, '
                  'which does not say so'], id='member-comment-names-another-source'),
    pytest.param(widget(size_in=None),
                 ['widget.h:6: Widget::size is declared here but defined nowhere (expected in widget.cpp)'],
                 id='member-defined-nowhere'),
    pytest.param({'tool.h': '#pragma once\nint run(int argc);\nint stop();\n',
                  'tool.cpp': '#include "tool.h"\nint run(int argc) { return argc; }\n'},
                 ['tool.h:3: stop is declared here but not defined in tool.cpp'], id='free-function-defined-nowhere'),
    pytest.param({'tool.h': '#pragma once\nint run(const char *url);\nint stop();\n',
                  'tool.cpp': '#include "tool.h"\nint run(const char *url) { return url[0] == \'/\' ? 0 : '
                              'url == "s3://" ? 1 : 2; }\nint stop() { return 0; }\n'},
                 [], id='slashes-inside-strings-are-no-comment'),
])
def test_declaration_rule(tmp_path, capsys, files, breaches):
    status, out = run(tmp_path, capsys, files)
    assert out == breaches
    assert status == (1 if breaches else 0)
