#!/bin/sh
# init step of the hello add-on.
ln -sf "$1/www" /var/www/hello 2>/dev/null || true
