#!/usr/bin/perl
# Sample token generator for trying the client against a test service: takes the
# shared token and the user name and prints a fixed token on one line.
use strict;
use warnings;

if (@ARGV != 2) {
    print STDERR "usage: issue_ticket.pl SHARED_TOKEN USER\n";
    exit 2;
}
print "sample-token-0001\n";
