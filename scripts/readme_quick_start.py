"""Runs the README's Python quick start (the first Python block under "## Python quick start"), so
that it prints what it prints. Run it with -P from a folder outside the clone, so that the
tessvar it imports is the installed one: python -P scripts/readme_quick_start.py README.md"""

import re
import sys

readme = open(sys.argv[1]).read().split("## Python quick start", 1)[1]
exec(re.search(r"```python\n(.*?)```", readme, re.S).group(1), {})
