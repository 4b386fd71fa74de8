"""The tessvar demo: python -m examples.demo --help."""
