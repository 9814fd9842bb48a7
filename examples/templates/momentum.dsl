# Momentum Template
# Follows a fast/slow average cross on one symbol, one rule per side
# Template variables: feed, symbol, fast, slow, qty, sides

{% set cross = feed ~ '.ema' ~ fast ~ 'x' ~ slow -%}
{% for side in sides -%}
momentum_{{ side }} = "if {{ symbol }} { {{ cross }}.cross is '{{ 'up' if side == 'long' else 'down' }}' }: {{ 'buy' if side == 'long' else 'sell' }} {{ symbol }} {{ qty }} MKT; say MOMENTUM {{ side|upper }}"
{% endfor -%}
flat = "if {{ symbol }} { {{ cross }}.cross is None }: say momentum flat"

flow entries:
    {% for side in sides %}momentum_{{ side }}{% if not loop.last %} | {% endif %}{% endfor %}

flow ride:
    entries -> flat -> @

start: ride
