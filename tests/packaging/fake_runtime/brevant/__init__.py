"""A fake of the real ZeZuvo runtime's package, as the packaging tests install
it beside brevant-zezuvo-templates: a regular package, as a vendor may ship it."""
